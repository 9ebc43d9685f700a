/*
 * Makes UUIDs from sixteen random bytes and checks the shape of given ones. The check covers piece
 * lengths and hexadecimal digits only, not the version or variant bits.
 */
#include "base/uuid.hpp"

#include "base/hex.hpp"
#include "base/random_bytes.hpp"

namespace kv {

std::string generateUUID() {
  auto b = randomBytes<16>();
  // The top four bits become the version, 4: 0xAB turns into 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    appendHexByte(out, b[i]);
  }
  return out;
}

Result<std::string> parseUUID(std::string_view text) {
  static constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
  std::size_t piece = 0, start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // The piece count is tested first, which keeps the index into lengths in range when a sixth
    // piece appears.
    if (piece >= 5 || part.size() != lengths[piece] ||
        part.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return fail("invalid uuid format");
    }
    ++piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (piece != 5) return fail("invalid uuid format");
  return std::string(text);
}

}  // namespace kv
