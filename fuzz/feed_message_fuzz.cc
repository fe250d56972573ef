// A feed body to its message. The message must be what a reader that builds
// the whole document (with the same nesting bound) takes from it; that reader
// costs quadratic time and many times a body's size, so only small bodies are
// compared, and large ones still show the feed reader's own cost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "feedtap/poller.h"
#include "shared/text.h"

namespace {

const size_t MAX_COMPARED_BYTES = 4096;

struct TooDeep {};

std::optional<std::string> from_document(std::string_view body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  using Event = nlohmann::json::parse_event_t;
  const auto bounded = [](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= 32) {
      throw TooDeep();
    }
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body, bounded, false);
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto member = document.find("message");
  if (member == document.end() || !member->is_string()) return std::nullopt;
  return text::trim(member->get_ref<const std::string&>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> message = feed_message(body);
  if (message) {
    if (!text::is_valid_utf8(*message)) std::abort();
    if (text::trim(*message) != *message) std::abort();
  }
  if (size <= MAX_COMPARED_BYTES && message != from_document(body)) std::abort();
  return 0;
}
