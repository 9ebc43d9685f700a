#pragma once
// Integers and floats written in network byte order, as binary wire formats take them.
#include <bit>
#include <cstdint>
#include <cstring>

namespace kv {

inline void writeBigEndian16(char* at, std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap16(value);
  std::memcpy(at, &value, sizeof value);
}

inline void writeBigEndian32(char* at, std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
  std::memcpy(at, &value, sizeof value);
}

inline void writeBigEndianFloat(char* at, float value) { writeBigEndian32(at, std::bit_cast<std::uint32_t>(value)); }

}  // namespace kv
