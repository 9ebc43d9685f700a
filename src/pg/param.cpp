/*
 * Each factory turns a C++ value into the text or bytes that travel and pairs it with a type OID,
 * where 0 leaves the server to infer the type.
 */
#include "pg/param.hpp"

#include <charconv>
#include <cmath>

#include "pg/text_array.hpp"

namespace kv::pg {

namespace {

// Type OIDs of the server's catalogue (pg_type.oid), fixed since forever.
constexpr Oid kUnknown = 0;
constexpr Oid kBool = 16;
constexpr Oid kInt8 = 20;
constexpr Oid kFloat8 = 701;
constexpr Oid kTextArray = 1009;
constexpr Oid kTimestamptz = 1184;

}  // namespace

Param Param::null() { return Param({}, kUnknown, true); }

Param Param::text(std::string value) { return Param(std::move(value), kUnknown, false); }

Param Param::textArray(std::span<const std::string> elements) {
  return Param(textArrayLiteral(elements), kTextArray, false);
}

// An absent list keeps the array type, unlike null(). The explicit span selects the other
// overload: the vector itself converts to both parameter types and would be ambiguous.
Param Param::textArray(const std::optional<std::vector<std::string>>& elements) {
  return elements ? textArray(std::span<const std::string>(*elements)) : Param({}, kTextArray, true);
}

Param Param::binary(std::string bytes) { return Param(std::move(bytes), kUnknown, false, true); }

Param Param::int64(std::int64_t value) { return Param(std::to_string(value), kInt8, false); }

// NaN and the infinities go first because to_chars would spell them "nan" and "inf".
Param Param::float8(double value) {
  if (std::isnan(value)) return Param("NaN", kFloat8, false);
  if (std::isinf(value)) return Param(value > 0 ? "Infinity" : "-Infinity", kFloat8, false);
  char buf[32];
  // The longest shortest-form double takes 24 characters, so 32 always suffice.
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;  // shortest text that reads back exactly
  return Param(std::string(buf, end), kFloat8, false);
}

Param Param::boolean(bool value) { return Param(value ? "true" : "false", kBool, false); }

Param Param::timestamptz(Timestamp value) { return Param(formatTimestamp(value), kTimestamptz, false); }

}  // namespace kv::pg
