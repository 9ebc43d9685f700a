/*
 * Turns values into JSON text: the free functions format strings, numbers and times, and
 * Writer::value() walks a generic value, calling itself for nested elements. A number JSON cannot
 * express does not stop the walk; it sets a flag, and encode() checks for failure once the whole
 * value is written.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/civil_date.hpp"
#include "base/digits.hpp"
#include "base/hex.hpp"
#include "base/unicode.hpp"

namespace kv::json {

namespace {
void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  appendHex(out, cp, 4);
}
}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) appendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decodeUtf8(s, i);
    // Only an invalid byte is written as the escape; a U+FFFD that is properly encoded in the
    // input takes three bytes and is copied through.
    if (cp == kReplacementChar && i - start == 1) {
      out += "\\ufffd";  // a byte that is not valid UTF-8
    } else if (cp == 0x2028 || cp == 0x2029) {
      // JSON allows these two separators inside strings, but older JavaScript treats them as line
      // ends.
      appendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

std::string formatNumber(double d) {
  char buf[64];
  const double a = std::fabs(d);
  // Zero is excluded because it would otherwise fall below 1e-6. 1e20 is written out in full,
  // while 1e21 becomes "1e+21".
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest digits that read back as the same double. It
  // adds no terminating null, hence the use of r.ptr below.
  const auto r = std::to_chars(buf, buf + sizeof buf, d,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exponent) {
    // "1e-07" becomes "1e-7": no leading zero in a negative exponent.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string formatTime(const Time& t) {
  const std::int64_t local = t.seconds + t.offset;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Rounds down for times before 1970: local = -1 becomes day -1 and second 86399, which is
  // 23:59:59 on 1969-12-31.
  if (secs < 0) secs += 86400, --days;
  const CivilDate date = civilFromDays(days);
  const std::int64_t y = date.year;
  std::string s;
  s.reserve(40);
  if (y >= 0 && y <= 9999) {
    appendDigits(s, static_cast<std::uint64_t>(y), 4);
  } else {
    char buf[32];
    // appendDigits is given an unsigned value, so negative years are formatted here.
    const int n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
    s.append(buf, static_cast<std::size_t>(n));
  }
  s += '-';
  appendDigits(s, date.month, 2);
  s += '-';
  appendDigits(s, date.day, 2);
  s += 'T';
  appendDigits(s, static_cast<std::uint64_t>(secs / 3600), 2);
  s += ':';
  appendDigits(s, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  s += ':';
  appendDigits(s, static_cast<std::uint64_t>(secs % 60), 2);
  if (t.nanos != 0) {
    s += '.';
    // Written as nine digits and then trimmed, so 500'000'000 becomes ".5". As nanos is not zero,
    // the trimming stops before the point.
    appendDigits(s, t.nanos, 9);
    while (s.back() == '0') s.pop_back();
  }
  if (t.offset == 0) {
    s += 'Z';
  } else {
    // The sign is taken off first so that both divisions work on a positive number: -19800 gives
    // "-05:30".
    const int off = t.offset < 0 ? -t.offset : t.offset;
    s += t.offset < 0 ? '-' : '+';
    appendDigits(s, static_cast<std::uint64_t>(off / 3600), 2);
    s += ':';
    appendDigits(s, static_cast<std::uint64_t>(off / 60 % 60), 2);
  }
  return s;
}

void Writer::number(double d) {
  sep();
  if (!std::isfinite(d)) {
    failed_ = true;
    // The placeholder keeps the text well formed while writing continues.
    out_ += '0';
    return;
  }
  out_ += formatNumber(d);
}

void Writer::value(const Value& v) {
  // std::visit needs a call operator here for each alternative of Value::Storage.
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(double d) const { w.number(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Array& a) const {
      w.beginArray();
      for (const auto& e : a) w.value(e);
      w.endArray();
    }
    void operator()(const Object& o) const {
      w.beginObject();
      for (const auto& [k, e] : o) {
        w.key(k);
        w.value(e);
      }
      w.endObject();
    }
  };
  std::visit(Visit{*this}, v.v);
}

}  // namespace kv::json
