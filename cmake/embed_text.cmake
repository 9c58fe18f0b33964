# Writes a C++ source that holds the bytes of INPUT as `std::string_view vm::SYMBOL`.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(SIZE ${INPUT} size)
file(WRITE ${OUTPUT}
  "#include <string_view>\nnamespace vm {\nstatic const char ${SYMBOL}_bytes[] = {${bytes} 0};\n"
  "extern const std::string_view ${SYMBOL}(${SYMBOL}_bytes, ${size});\n}\n")
