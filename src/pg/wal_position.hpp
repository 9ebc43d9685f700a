#pragma once
// A position in the write-ahead log (pg_lsn), in the text form PostgreSQL writes it: two
// hexadecimal halves of the 64-bit value with a slash between them ("16/B374D848"). Pure
// functions: thread-safe.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::pg {

struct WalPosition {
  std::uint64_t value = 0;
  auto operator<=>(const WalPosition&) const = default;
};

// Accepts what the server's pg_lsn input accepts: 1 to 8 hexadecimal digits of either case on
// each side of the slash, nothing else.
std::optional<WalPosition> parseWalPosition(std::string_view text);

// Upper-case digits, no leading zeros, as the server writes them.
std::string formatWalPosition(WalPosition position);

}  // namespace kv::pg
