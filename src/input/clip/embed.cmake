# Writes the bytes of IN as a C initialiser list into OUT; the clip must stay below 64 KiB
# (an input buffer's size is 16 bits).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
if(bytes EQUAL 0 OR bytes GREATER_EQUAL 65536)
  message(FATAL_ERROR "${IN}: ${bytes} bytes, must be 1 to 65535")
endif()
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${lines}")
file(WRITE "${OUT}.tmp" "${list}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
