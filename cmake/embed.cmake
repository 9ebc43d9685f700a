# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DFUNCTION=name -P embed.cmake: writes
# ns::name(), the bytes of INPUT exactly as they are in the file.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(source ${INPUT} NAME)
file(WRITE ${OUTPUT} "// Generated from ${source} at build time.\n#include <string_view>\nnamespace ${NAMESPACE} {\nstatic const char kBytes[] = {${bytes} 0};\nstd::string_view ${FUNCTION}() { return {kBytes, ${size}}; }\n}  // namespace ${NAMESPACE}\n")
