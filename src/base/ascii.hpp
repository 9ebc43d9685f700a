#pragma once
// ASCII character classes of C's locale-free "C" locale, for wire formats that are not Unicode.

namespace kv {

// The six characters isspace() accepts in the "C" locale.
inline bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace kv
