#pragma once
// The JSON writer with the service's output rules: compact text, the escaping of < > & U+2028
// U+2029 and invalid UTF-8, the shortest round-trip number form, RFC 3339 times. A NaN or an
// infinity marks the writer failed; the caller then discards the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kv::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);

// The shortest text that reads back as the same double: plain decimal for 0 and magnitudes in
// [1e-6, 1e21), exponent form ("1e-7", "1e+21") otherwise. Requires a finite value.
std::string formatNumber(double d);

// RFC 3339 with the fraction trimmed of trailing zeros, "Z" for a zero offset.
std::string formatTime(const Time& t);

class Writer {
 public:
  void null() { sep(); out_ += "null"; }
  void boolean(bool b) { sep(); out_ += b ? "true" : "false"; }
  void integer(std::int64_t i) { sep(); out_ += std::to_string(i); }
  void number(double d);
  void string(std::string_view s) { sep(); appendString(out_, s); }
  void time(const Time& t) { sep(); out_ += '"'; out_ += formatTime(t); out_ += '"'; }
  void value(const Value& v);

  void beginObject() { sep(); out_ += '{'; first_ = true; }
  void key(std::string_view k) { sep(); appendString(out_, k); out_ += ':'; first_ = true; }
  void endObject() { out_ += '}'; first_ = false; }
  void beginArray() { sep(); out_ += '['; first_ = true; }
  void endArray() { out_ += ']'; first_ = false; }

  bool failed() const { return failed_; }
  std::string& text() { return out_; }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
  bool failed_ = false;
};

}  // namespace kv::json
