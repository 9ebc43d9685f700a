/*
 * Builds the array in one string: a 20-byte header, then each element behind its own 4-byte
 * length.
 */
#include "pg/binary_array.hpp"

#include "base/big_endian.hpp"

namespace kv::pg {

BinaryArrayWriter::BinaryArrayWriter(Oid elementType, std::size_t count, std::size_t expectedSize) {
  // To avoid regrowing, expectedSize must include the length words: 1000 elements of 8 bytes take
  // 12000.
  bytes_.reserve(20 + expectedSize);
  bytes_.resize(20);
  char* header = bytes_.data();
  writeBigEndian32(header, 1);       // dimensions
  writeBigEndian32(header + 4, 0);   // no NULL element
  writeBigEndian32(header + 8, elementType);
  writeBigEndian32(header + 12, static_cast<std::uint32_t>(count));
  writeBigEndian32(header + 16, 1);  // lower bound
}

// Growing the string may move it, which invalidates the pointer returned by the call before.
char* BinaryArrayWriter::addElement(std::size_t length) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 4 + length);
  writeBigEndian32(bytes_.data() + at, static_cast<std::uint32_t>(length));
  return bytes_.data() + at + 4;
}

}  // namespace kv::pg
