// Reads a large JSON text as a stream and builds only the few values a
// reader keeps ("pieces"), in time linear in the text: what is passed over
// is never built and costs nothing against the pieces' bounds.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace youtube {

// One step from a container to a value in it: a member's key, or an element
// of an array.
struct JsonStep {
  bool element = false;
  std::string key;  // empty for an element
};
using JsonPath = std::vector<JsonStep>;

// What to do with the value at a path.
enum class Take {
  kSkip,   // pass over it
  kEnter,  // look inside it (a container; a scalar is passed over)
  kBuild,  // build it whole and hand it over
};

struct JsonPieces {
  bool valid = false;        // the text is one JSON value
  bool root_object = false;  // ... and it is an object
};

// Reads `text`, asking `choose` at the root and at each value inside a
// container it entered. Each value it builds goes to `got`, with its path,
// once it closes; one nested deeper than MAX_JSON_DEPTH or holding more than
// MAX_PIECE_VALUES values is passed over unbuilt, and `got` never hears of
// it. Pieces come in the order of the text, also when the text turns out
// invalid further on: a caller that must not act on those checks `valid`.
JsonPieces read_json_pieces(std::string_view text,
                            const std::function<Take(const JsonPath&)>& choose,
                            const std::function<void(const JsonPath&, nlohmann::json&&)>& got);

// Whether `path` is `keys`, step for step; "[]" stands for any element.
bool path_is(const JsonPath& path, std::initializer_list<std::string_view> keys);

}  // namespace youtube
