# Turns a file into a C++ source that defines ledsim::page_html(), as bytes,
# so that no compiler's limit on string literals applies.
# Usage: cmake -DINPUT=page.html -DOUTPUT=page_html.cc -P embed.cmake
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} by embed.cmake; edit that file instead.
#include \"ledsim/page.h\"

namespace ledsim {
namespace {
const unsigned char PAGE[] = {
${bytes}0};
}  // namespace

std::string_view page_html() { return std::string_view(reinterpret_cast<const char*>(PAGE), sizeof PAGE - 1); }

}  // namespace ledsim
")
