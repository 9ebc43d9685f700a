#pragma once
// One statement parameter, already in the form it travels in (text, or the binary form of the
// type's receive function), with the type it is sent as. Values always travel apart from the
// statement text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pg/timestamp.hpp"

namespace kv::pg {

using Oid = unsigned int;

class Param {
 public:
  static Param null();
  // Sent untyped, so that the server takes the type from the context: a uuid column, `$1::jsonb`,
  // or `embedding <=> $1` with a vector literal.
  static Param text(std::string value);
  static Param textArray(std::span<const std::string> elements);
  // An absent list is SQL NULL.
  static Param textArray(const std::optional<std::vector<std::string>>& elements);
  // Bytes in the binary form of the type that the context gives the parameter (`$7::vector[]`),
  // sent untyped like text(): for large values whose text the server would spend long reading.
  static Param binary(std::string bytes);
  static Param int64(std::int64_t value);
  // NaN and the infinities as the server writes them.
  static Param float8(double value);
  static Param boolean(bool value);
  static Param timestamptz(Timestamp value);

  bool isNull() const { return null_; }
  bool isBinary() const { return binary_; }
  const std::string& value() const { return value_; }  // meaningless when isNull()
  Oid type() const { return type_; }

 private:
  Param(std::string value, Oid type, bool null, bool binary = false)
      : value_(std::move(value)), type_(type), null_(null), binary_(binary) {}

  std::string value_;
  Oid type_ = 0;
  bool null_ = false;
  bool binary_ = false;
};

}  // namespace kv::pg
