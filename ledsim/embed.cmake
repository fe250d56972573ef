# Turns the page into a C++ source that defines ledsim::page_html(), as bytes,
# so that no compiler's limit on string literals applies; the font's glyph
# table (font_glyphs.cmake) goes in its place in the page first.
# Usage: cmake -DINPUT=page.html -DFONT_JSON=font.json -DOUTPUT=page_html.cc -P embed.cmake
file(READ "${INPUT}" page)
file(READ "${FONT_JSON}" font)
string(STRIP "${font}" font)
string(FIND "${page}" "/*LEDSIM_FONT*/null" at)
if(at LESS 0)
  message(FATAL_ERROR "${INPUT} has no /*LEDSIM_FONT*/null for the font")
endif()
string(REPLACE "/*LEDSIM_FONT*/null" "${font}" page "${page}")
file(WRITE "${OUTPUT}.html" "${page}")
file(READ "${OUTPUT}.html" content HEX)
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
