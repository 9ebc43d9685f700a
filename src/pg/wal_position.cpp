/*
 * Converts a 64-bit log position to and from two 32-bit hexadecimal halves joined by a slash.
 */
#include "pg/wal_position.hpp"

#include <charconv>

namespace kv::pg {

namespace {

// One half: 1 to 8 hexadecimal digits.
std::optional<std::uint32_t> parseHalf(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Parsing stops at the first character that is no digit, so the end must be checked too: in
  // "1/2/3" the low half "2/3" is refused here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<WalPosition> parseWalPosition(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto high = parseHalf(text.substr(0, slash));
  const auto low = parseHalf(text.substr(slash + 1));
  if (!high || !low) return std::nullopt;
  // Widened before the shift, which a 32-bit value could not take: "16/B374D848" becomes
  // 0x16B374D848.
  return WalPosition{(std::uint64_t{*high} << 32) | *low};
}

std::string formatWalPosition(WalPosition position) {
  // Two halves of at most 8 digits and the slash need 17 characters.
  char buffer[18];
  char* end = std::to_chars(buffer, buffer + 8, static_cast<std::uint32_t>(position.value >> 32), 16).ptr;
  *end++ = '/';
  end = std::to_chars(end, buffer + sizeof buffer, static_cast<std::uint32_t>(position.value), 16).ptr;
  std::string text(buffer, end);
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace kv::pg
