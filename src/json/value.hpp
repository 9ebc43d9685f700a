#pragma once
// The generic JSON value: what free-form members ("metadata", "filter") decode into and what stored
// metadata is re-encoded from. Numbers are 64-bit doubles; object keys are kept in ascending byte
// order, which is also the order the writer emits them in.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kv::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  using Storage = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;
  Storage v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(int i) : v(static_cast<double>(i)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isNumber() const { return std::holds_alternative<double>(v); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isArray() const { return std::holds_alternative<Array>(v); }
  bool isObject() const { return std::holds_alternative<Object>(v); }

  bool asBool() const { return std::get<bool>(v); }
  double asNumber() const { return std::get<double>(v); }
  const std::string& asString() const { return std::get<std::string>(v); }
  const Array& asArray() const { return std::get<Array>(v); }
  Array& asArray() { return std::get<Array>(v); }
  const Object& asObject() const { return std::get<Object>(v); }
  Object& asObject() { return std::get<Object>(v); }

  friend bool operator==(const Value&, const Value&) = default;
};

// A moment in time with the zone offset it is to be shown in.
struct Time {
  std::int64_t seconds = 0;    // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;     // 0 .. 999'999'999
  std::int32_t offset = 0;     // seconds east of UTC, for display only

  friend bool operator==(const Time&, const Time&) = default;
};

// The system clock now, in UTC, with nanosecond precision.
Time nowUTC();

}  // namespace kv::json
