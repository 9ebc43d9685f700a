#pragma once
// The binary form of a one-dimensional array without NULLs, as the server's array_recv reads it:
// a header naming the element type, then each element as its length and its bytes in the element
// type's own binary form. Sent as Param::binary, it spares the server reading a large literal.
#include <cstddef>
#include <string>

#include "pg/param.hpp"

namespace kv::pg {

class BinaryArrayWriter {
 public:
  // elementType is the element type's pg_type.oid; exactly `count` elements must follow.
  BinaryArrayWriter(Oid elementType, std::size_t count, std::size_t expectedSize = 0);
  // Room for the next element, `length` bytes that the caller fills before the next call.
  char* addElement(std::size_t length);
  // The array; the writer is spent.
  std::string finish() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

}  // namespace kv::pg
