# Turns files into C++ byte arrays, run at build time:
#   cmake -DOUTPUT=file.cpp -DPREFIX=vxlView -DINPUTS="a.html;b.js" -P embed.cmake
# Each input NAME.EXT becomes
#   extern const unsigned char PREFIX_NAME_EXT[];       its bytes, and a 0 after them
#   extern const std::size_t PREFIX_NAME_EXT_size;      their count
#   extern const char PREFIX_NAME_EXT_sha256[];         SHA-256 of them, base64, as a
#                                                       Content-Security-Policy hash takes it
# A page inlines its scripts, styles and shaders verbatim, so such a file
# that would end its element early, or any file that holds a carriage return (which the HTML parser drops,
# changing the bytes that the hash is taken over), is refused here.
cmake_minimum_required(VERSION 3.20)

set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# The base64 of the bytes that `hex` spells (an even count of hex digits).
function(hex_to_base64 hex out)
  string(LENGTH "${hex}" digits)
  set(text "")
  set(at 0)
  while(at LESS digits)
    math(EXPR left "${digits} - ${at}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${at} ${take} group)
    # Pad the group to three bytes; the padded bytes become '='.
    math(EXPR missing "(6 - ${take}) / 2")
    string(REPEAT "00" ${missing} zeros)
    math(EXPR bits "0x${group}${zeros}")
    math(EXPR kept "4 - ${missing}")
    foreach(shift 18 12 6 0)
      if(kept GREATER 0)
        math(EXPR index "(${bits} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 c)
        string(APPEND text "${c}")
      else()
        string(APPEND text "=")
      endif()
      math(EXPR kept "${kept} - 1")
    endforeach()
    math(EXPR at "${at} + ${take}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(code "// Made by cmake/embed.cmake; not to be edited.\n#include <cstddef>\n\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${PREFIX}_${name}" id)
  file(READ "${input}" hex HEX)
  file(READ "${input}" text)
  if(text MATCHES "\r")
    message(FATAL_ERROR "${input}: holds a carriage return")
  endif()
  # Every file but the page itself is inlined into an element of it.
  string(TOLOWER "${text}" lower)
  if(NOT name MATCHES "[.]html$" AND (lower MATCHES "</script" OR lower MATCHES "</style" OR lower MATCHES "<!--"))
    message(FATAL_ERROR "${input}: holds </script, </style or <!--, which would end its element in the page")
  endif()
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  file(SHA256 "${input}" digest)
  hex_to_base64("${digest}" hash)
  # Sixteen bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND code
    "extern const unsigned char ${id}[] = {\n    ${bytes}0x00};\n"
    "extern const std::size_t ${id}_size = ${size};\n"
    "extern const char ${id}_sha256[] = \"${hash}\";\n\n")
endforeach()

# Rewritten only when it changes, so that nothing rebuilds for nothing.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL code)
  file(WRITE "${OUTPUT}" "${code}")
endif()
