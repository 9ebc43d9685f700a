#pragma once
// Hexadecimal digits, for escapes, percent-encoding, digests and ids.
#include <cstdint>
#include <string>

namespace kv {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Appends the low `digits` hexadecimal digits of value, most significant first, in lower case.
inline void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHexDigits[(value >> shift) & 0xF];
}

// Appends one byte as two hexadecimal digits (lower case unless the table says otherwise).
inline void appendHexByte(std::string& out, unsigned char byte, const char* table = kLowerHexDigits) {
  out += table[byte >> 4];
  out += table[byte & 0xF];
}

}  // namespace kv
