#include "pg/binary_array.hpp"

#include <bit>
#include <cstring>

namespace kv::pg {

namespace {

void writeUint32(char* at, std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

void writeInt16(char* at, std::int16_t value) {
  auto bits = static_cast<std::uint16_t>(value);
  if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap16(bits);
  std::memcpy(at, &bits, sizeof bits);
}

void writeInt32(char* at, std::int32_t value) { writeUint32(at, static_cast<std::uint32_t>(value)); }

void writeFloat4(char* at, float value) { writeUint32(at, std::bit_cast<std::uint32_t>(value)); }

BinaryArrayWriter::BinaryArrayWriter(Oid elementType, std::size_t count, std::size_t expectedSize) {
  bytes_.reserve(20 + expectedSize);
  bytes_.resize(20);
  char* header = bytes_.data();
  writeInt32(header, 1);       // dimensions
  writeInt32(header + 4, 0);   // no NULL element
  writeUint32(header + 8, elementType);
  writeInt32(header + 12, static_cast<std::int32_t>(count));
  writeInt32(header + 16, 1);  // lower bound
}

char* BinaryArrayWriter::addElement(std::size_t length) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 4 + length);
  writeInt32(bytes_.data() + at, static_cast<std::int32_t>(length));
  return bytes_.data() + at + 4;
}

}  // namespace kv::pg
