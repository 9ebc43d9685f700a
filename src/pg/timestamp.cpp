/*
 * Turns a count of microseconds since the Unix epoch into ISO text and back, and converts it to
 * and from system_clock time points. Formatting splits the count into a day number and the rest of
 * that day; parsing walks the text once with Cursor, checks the ranges, then sums day, time of day
 * and offset into one count. Inside, year 0 is 1 BC and earlier years are negative; the BC form
 * exists only in the text.
 */
#include "pg/timestamp.hpp"

#include "base/civil_date.hpp"
#include "base/digits.hpp"

namespace kv::pg {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// The years of a timestamptz (from 4714 BC) whose every instant Timestamp holds: it ends in
// 294247 AD, before the server's own end (294276 AD).
constexpr std::int64_t kMinYear = -4713;
constexpr std::int64_t kMaxYear = 294246;

// Rounds down where C++ division rounds toward zero. One microsecond before the epoch is thus day
// -1 with 86,399,999,999 microseconds left, not day 0 with a negative rest.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A cursor over the text that reads fixed-width and variable-width decimal fields.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool atEnd() const { return i == s.size(); }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Takes digits up to maxCount and leaves the cursor after them even when there are too few, so a
  // caller must give up on false rather than try another reading.
  bool digits(std::size_t minCount, std::size_t maxCount, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (i < s.size() && n < maxCount && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= minCount;
  }
};

}  // namespace

Timestamp Timestamp::now() { return fromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::fromTimePoint(std::chrono::system_clock::time_point t) {
  // Ticks finer than a microsecond are cut off toward zero.
  return {std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()};
}

std::chrono::system_clock::time_point Timestamp::toTimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros)));
}

std::string formatTimestamp(Timestamp t) {
  const std::int64_t days = floorDiv(t.micros, kMicrosPerDay);
  std::int64_t rest = t.micros - days * kMicrosPerDay;
  const CivilDate date = civilFromDays(days);
  const std::int64_t y = date.year;
  const bool bc = y <= 0;
  const long long hours = rest / (3600 * kMicrosPerSecond);
  rest %= 3600 * kMicrosPerSecond;
  const long long minutes = rest / (60 * kMicrosPerSecond);
  rest %= 60 * kMicrosPerSecond;
  const std::int64_t shownYear = bc ? 1 - y : y;
  std::string out;
  out.reserve(40);
  if (shownYear <= 9999) {
    appendDigits(out, static_cast<std::uint64_t>(shownYear), 4);
  } else {
    out += std::to_string(shownYear);
  }
  out += '-';
  appendDigits(out, date.month, 2);
  out += '-';
  appendDigits(out, date.day, 2);
  out += ' ';
  appendDigits(out, static_cast<std::uint64_t>(hours), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(minutes), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(rest / kMicrosPerSecond), 2);
  out += '.';
  appendDigits(out, static_cast<std::uint64_t>(rest % kMicrosPerSecond), 6);
  out += "+00:00";
  if (bc) out += " BC";
  return out;
}

Result<Timestamp> parseTimestamp(std::string_view text) {
  const auto bad = [&] { return fail("cannot read \"" + std::string(text) + "\" as a timestamp with time zone"); };
  Cursor c{text};
  std::int64_t y, mo, d, h, mi, s;
  // The limit of nine digits keeps the year from overflowing before its range is checked.
  if (!c.digits(4, 9, y) || !c.take('-') || !c.digits(2, 2, mo) || !c.take('-') || !c.digits(2, 2, d)) return bad();
  if (!c.take(' ') && !c.take('T')) return bad();
  if (!c.digits(2, 2, h) || !c.take(':') || !c.digits(2, 2, mi) || !c.take(':') || !c.digits(2, 2, s)) return bad();
  std::int64_t fraction = 0;
  if (c.take('.')) {
    // The first digit is worth 100,000 microseconds and each later one a tenth of the one before:
    // ".25" is 200,000 + 50,000.
    std::int64_t scale = 100'000;
    std::size_t n = 0;
    while (!c.atEnd() && text[c.i] >= '0' && text[c.i] <= '9') {
      fraction += (text[c.i] - '0') * scale;  // digits past the sixth add nothing
      scale /= 10;
      ++c.i;
      ++n;
    }
    if (n == 0) return bad();
  }
  std::int64_t sign;
  if (c.take('+')) {
    sign = 1;
  } else if (c.take('-')) {
    sign = -1;
  } else {
    // An offset is required, as without one the text does not name an instant.
    return bad();
  }
  std::int64_t oh, om = 0, os = 0;
  if (!c.digits(2, 2, oh)) return bad();
  if (c.take(':')) {
    if (!c.digits(2, 2, om)) return bad();
    if (c.take(':') && !c.digits(2, 2, os)) return bad();
  }
  // Compares the whole remainder, so nothing may follow the suffix; the cursor stays put, which is
  // why the end check applies only without it.
  const bool bc = text.substr(c.i) == " BC";
  if (!bc && !c.atEnd()) return bad();
  if (bc) {
    if (y == 0) return bad();
    // 1 BC becomes year 0 and 44 BC becomes -43.
    y = 1 - y;
  }
  const CivilDate date{y, static_cast<unsigned>(mo), static_cast<unsigned>(d)};
  // The year limits must hold before the arithmetic below, as they keep the microsecond count
  // within 64 bits.
  if (y < kMinYear || y > kMaxYear || !isValidDate(date) || h > 23 || mi > 59 || s > 59) return bad();
  const std::int64_t days = daysFromCivil(date);
  // Local time minus offset gives UTC: 12:38:09 at +05:30 is 45,489 - 19,800 = 25,689 seconds, or
  // 07:08:09. A result below zero or past 24 hours carries into the neighbouring day through the
  // sum.
  const std::int64_t offset = sign * (oh * 3600 + om * 60 + os);
  return Timestamp{days * kMicrosPerDay + (h * 3600 + mi * 60 + s - offset) * kMicrosPerSecond + fraction};
}

}  // namespace kv::pg
