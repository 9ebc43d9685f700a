# cmake -DINPUT=file -DOUTPUT=file.cpp -P embed.cmake: writes kv::console::adminPage(), the bytes of
# INPUT exactly as they are in the file.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from admin.html at build time.\n#include <string_view>\nnamespace kv::console {\nstatic const char kPage[] = {${bytes} 0};\nstd::string_view adminPage() { return {kPage, ${size}}; }\n}  // namespace kv::console\n")
