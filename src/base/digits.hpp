#pragma once
// Fixed-width decimal digits, for timestamps that go into every request's statements or answers
// (snprintf costs several times as much).
#include <cstdint>
#include <string>

namespace kv {

// Appends value in exactly `width` (at most 20) decimal digits, zero-padded; value must be below
// 10^width.
inline void appendDigits(std::string& s, std::uint64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  s.append(digits, static_cast<std::size_t>(width));
}

}  // namespace kv
