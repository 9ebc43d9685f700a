#pragma once
// One statement parameter, already in the text form it travels in, with the type it is sent as.
// Values always travel apart from the statement text.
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
  static Param int64(std::int64_t value);
  // NaN and the infinities as the server writes them.
  static Param float8(double value);
  static Param boolean(bool value);
  static Param timestamptz(Timestamp value);

  bool isNull() const { return null_; }
  const std::string& value() const { return value_; }  // meaningless when isNull()
  Oid type() const { return type_; }

 private:
  Param(std::string value, Oid type, bool null) : value_(std::move(value)), type_(type), null_(null) {}

  std::string value_;
  Oid type_ = 0;
  bool null_ = false;
};

}  // namespace kv::pg
