# Turns an ISO 8859-2 bitmap font (PCF, as X11 ships them) into the glyph
# table the ledsim page draws the panel with: a JSON object
#   {"width":W,"height":H,"glyphs":{"<code point>":[row,...],...}}
# with one number a row, top row first, its highest bit (1 << (W-1)) the
# leftmost dot. Control characters are left out.
# Usage: cmake -DFONT=5x8-ISO8859-2.pcf.gz -DPCF2BDF=pcf2bdf -DOUTPUT=font.json
#              -P font_glyphs.cmake
cmake_minimum_required(VERSION 3.16)

# Unicode code points of ISO 8859-2's bytes 0xA0-0xFF; below 0x80 it is ASCII.
set(upper_half
  0x00A0 0x0104 0x02D8 0x0141 0x00A4 0x013D 0x015A 0x00A7 0x00A8 0x0160 0x015E 0x0164 0x0179 0x00AD 0x017D 0x017B
  0x00B0 0x0105 0x02DB 0x0142 0x00B4 0x013E 0x015B 0x02C7 0x00B8 0x0161 0x015F 0x0165 0x017A 0x02DD 0x017E 0x017C
  0x0154 0x00C1 0x00C2 0x0102 0x00C4 0x0139 0x0106 0x00C7 0x010C 0x00C9 0x0118 0x00CB 0x011A 0x00CD 0x00CE 0x010E
  0x0110 0x0143 0x0147 0x00D3 0x00D4 0x0150 0x00D6 0x00D7 0x0158 0x016E 0x00DA 0x0170 0x00DC 0x00DD 0x0162 0x00DF
  0x0155 0x00E1 0x00E2 0x0103 0x00E4 0x013A 0x0107 0x00E7 0x010D 0x00E9 0x0119 0x00EB 0x011B 0x00ED 0x00EE 0x010F
  0x0111 0x0144 0x0148 0x00F3 0x00F4 0x0151 0x00F6 0x00F7 0x0159 0x016F 0x00FA 0x0171 0x00FC 0x00FD 0x0163 0x02D9)

execute_process(COMMAND ${PCF2BDF} ${FONT} OUTPUT_VARIABLE bdf RESULT_VARIABLE failed)
if(failed OR NOT bdf MATCHES "STARTFONT")
  message(FATAL_ERROR "${PCF2BDF} could not read ${FONT}")
endif()
string(REGEX MATCH "CHARSET_REGISTRY \"ISO8859\"\nCHARSET_ENCODING \"2\"" charset "${bdf}")
if(NOT charset)
  message(FATAL_ERROR "${FONT} is not an ISO 8859-2 font")
endif()
string(REGEX MATCH "FONT_ASCENT ([0-9]+)" _ "${bdf}")
set(ascent ${CMAKE_MATCH_1})
string(REGEX MATCH "FONT_DESCENT ([0-9]+)" _ "${bdf}")
set(height ${CMAKE_MATCH_1})
math(EXPR height "${ascent} + ${height}")
string(REGEX MATCH "FONTBOUNDINGBOX ([0-9]+)" _ "${bdf}")
set(width ${CMAKE_MATCH_1})
if(NOT ascent OR NOT width OR width GREATER 8)
  message(FATAL_ERROR "${FONT}: expected a font at most 8 dots wide with an ascent")
endif()

string(REPLACE ";" "," bdf "${bdf}")
string(REPLACE "\n" ";" lines "${bdf}")
set(glyphs "")
set(in_bitmap OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^ENCODING (-?[0-9]+)")
    set(encoding ${CMAKE_MATCH_1})
  elseif(line MATCHES "^BBX ([0-9]+) ([0-9]+) (-?[0-9]+) (-?[0-9]+)")
    set(box_height ${CMAKE_MATCH_2})
    set(box_x ${CMAKE_MATCH_3})
    set(box_y ${CMAKE_MATCH_4})
  elseif(line STREQUAL "BITMAP")
    set(in_bitmap ON)
    set(bitmap_rows "")
  elseif(line STREQUAL "ENDCHAR")
    set(in_bitmap OFF)
    set(code "")
    if(encoding GREATER_EQUAL 32 AND encoding LESS 127)
      set(code ${encoding})
    elseif(encoding GREATER_EQUAL 160 AND encoding LESS 256)
      math(EXPR index "${encoding} - 160")
      list(GET upper_half ${index} code)
      math(EXPR code "${code}")
    endif()
    if(NOT code STREQUAL "")
      # The glyph's box, placed in the cell: its bottom row sits box_y rows
      # above the baseline, which has `ascent` rows above it.
      math(EXPR top "${ascent} - ${box_y} - ${box_height}")
      set(rows "")
      foreach(row RANGE 1 ${height})
        math(EXPR at "${row} - 1 - ${top}")
        set(value 0)
        if(at GREATER_EQUAL 0 AND at LESS box_height)
          list(GET bitmap_rows ${at} hex)
          string(SUBSTRING "${hex}" 0 2 hex)
          # Bit 7 of the first byte is the box's left edge.
          math(EXPR value "((0x${hex} >> (8 - ${width})) >> ${box_x}) & ((1 << ${width}) - 1)")
        endif()
        list(APPEND rows ${value})
      endforeach()
      string(REPLACE ";" "," rows "${rows}")
      list(APPEND glyphs "\"${code}\":[${rows}]")
    endif()
  elseif(in_bitmap)
    list(APPEND bitmap_rows ${line})
  endif()
endforeach()

list(LENGTH glyphs count)
if(count LESS 180)
  message(FATAL_ERROR "${FONT}: only ${count} glyphs read")
endif()
string(REPLACE ";" ",\n" glyphs "${glyphs}")
file(WRITE "${OUTPUT}" "{\"width\":${width},\"height\":${height},\"glyphs\":{\n${glyphs}}}\n")
