#include "streamtap/youtube/json_pieces.h"

#include "streamtap/youtube/json_limits.h"

namespace youtube {
namespace {

using nlohmann::json;

// json::parse with a callback would need less code, but after each object
// it keeps it scans the parent for the values it dropped (a page of 500,000
// empty actions took 30 s), and it keeps a pointer for every open
// container, even one it drops.
class PieceReader {
 public:
  using string_t = json::string_t;

  PieceReader(const std::function<Take(const JsonPath&)>& choose,
              const std::function<void(const JsonPath&, json&&)>& got)
      : choose_(choose), got_(got) {}

  bool root_object = false;

  bool null() { return value(json()); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const string_t&) { return value(json(v)); }
  bool string(string_t& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return value(json()); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (building_depth_ > 0 || open_ == tracked_) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // Where the value that starts now stands, as far as it is tracked: pushes
  // its step onto path_ (the root has none) and asks what to do with it.
  Take arrive() {
    if (open_ > 0) {
      JsonStep& step = path_.emplace_back();
      step.element = in_array_.back();
      if (!step.element) step.key = std::move(key_);
    }
    return choose_(path_);
  }
  void leave() {
    if (open_ > 0) path_.pop_back();
  }

  bool value(json v) {
    if (building_depth_ > 0) {
      if (within_budget()) add(std::move(v));
      return true;
    }
    if (open_ != tracked_) return true;  // inside a value passed over
    if (arrive() == Take::kBuild) got_(path_, std::move(v));
    leave();
    return true;
  }

  bool open(bool array) {
    if (building_depth_ > 0) {
      ++building_depth_;
      if (building_.size() >= MAX_JSON_DEPTH) skipped_ = true;
      if (within_budget()) building_.push_back(add(array ? json::array() : json::object()));
      return true;
    }
    if (open_ == 0) root_object = !array;
    if (open_ == tracked_) {
      switch (arrive()) {
        case Take::kBuild:
          piece_ = array ? json::array() : json::object();
          building_.assign(1, &piece_);
          building_depth_ = 1;
          values_ = 1;
          skipped_ = false;
          return true;  // the step stays on path_ until the piece closes
        case Take::kEnter:
          ++tracked_;
          in_array_.push_back(array);
          break;
        case Take::kSkip:
          leave();
          break;
      }
    }
    ++open_;
    return true;
  }

  bool close() {
    if (building_depth_ > 0) {
      // Once skipped, nothing more was opened in it.
      if (!skipped_ || building_.size() == building_depth_) building_.pop_back();
      if (--building_depth_ == 0) {
        if (!skipped_) got_(path_, std::move(piece_));
        piece_ = json();
        building_.clear();
        leave();
      }
      return true;
    }
    if (open_-- == tracked_) {
      --tracked_;
      in_array_.pop_back();
      leave();
    }
    return true;
  }

  // Counts one more value of the piece; false once it is skipped.
  bool within_budget() {
    if (++values_ > MAX_PIECE_VALUES) skipped_ = true;
    return !skipped_;
  }

  // Adds a value to the container being built; returns where it went.
  json* add(json v) {
    json& parent = *building_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  const std::function<Take(const JsonPath&)>& choose_;
  const std::function<void(const JsonPath&, json&&)>& got_;
  size_t open_ = 0;              // containers open outside the piece
  size_t tracked_ = 0;           // of them, those entered (always the outer ones)
  std::vector<bool> in_array_;   // of the entered ones
  JsonPath path_;                // to the value at hand
  string_t key_;                 // of the next member
  // The piece being built.
  json piece_;
  size_t building_depth_ = 0;    // containers open inside it
  size_t values_ = 0;
  bool skipped_ = false;         // too deep or too many values: not handed over
  std::vector<json*> building_;  // its open containers
};

}  // namespace

JsonPieces read_json_pieces(std::string_view text,
                            const std::function<Take(const JsonPath&)>& choose,
                            const std::function<void(const JsonPath&, json&&)>& got) {
  PieceReader reader(choose, got);
  JsonPieces result;
  result.valid = json::sax_parse(text.begin(), text.end(), &reader);
  result.root_object = result.valid && reader.root_object;
  return result;
}

bool path_is(const JsonPath& path, std::initializer_list<std::string_view> keys) {
  if (path.size() != keys.size()) return false;
  size_t i = 0;
  for (std::string_view key : keys) {
    const JsonStep& step = path[i++];
    if (key == "[]" ? !step.element : step.element || step.key != key) return false;
  }
  return true;
}

}  // namespace youtube
