// Reading the display request as the display does: the text carried in a
// target of the form "//&MSG=<percent-encoded text>/&".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ledsim {

// Whether `target` (as on the request line) begins with the display's fixed
// head "//&MSG=", i.e. is meant as a display request, well formed or not.
bool is_display_request(std::string_view target);

// The text carried by a display request target: the bytes between the head
// and the final "/&", percent-decoded. A "%" not followed by two hex digits
// stays as it is, and "+" is a plus sign, not a space. Bytes that are not
// UTF-8 come out as U+FFFD, so the text is always valid UTF-8. Returns
// nullopt when the target is not in the display's form (no head, or no
// closing "/&").
std::optional<std::string> display_text(std::string_view target);

}  // namespace ledsim
