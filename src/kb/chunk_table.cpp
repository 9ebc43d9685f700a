#include "kb/chunk_table.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/big_endian.hpp"
#include "base/unicode.hpp"

namespace kv::kb {

Result<void> validateCollection(std::string_view name) {
  if (name.empty() || name.size() > 50) return fail("invalid length");
  // Byte by byte: every byte of a non-ASCII character or an invalid sequence is refused too.
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return fail("invalid character");
    }
  }
  return {};
}

bool valueHoldsNul(const json::Value& value) {
  if (value.isString()) return holdsNul(value.asString());
  if (value.isArray()) {
    for (const auto& e : value.asArray()) {
      if (valueHoldsNul(e)) return true;
    }
  }
  if (value.isObject()) {
    for (const auto& [k, e] : value.asObject()) {
      if (holdsNul(k) || valueHoldsNul(e)) return true;
    }
  }
  return false;
}

Result<void> validateChunkWrite(std::string_view collection, std::string_view content, const json::Object& metadata) {
  if (!validateCollection(collection)) return fail("collection is invalid");
  if (holdsNul(content)) return fail("content must not contain NUL characters");
  for (const auto& [k, e] : metadata) {
    if (holdsNul(k) || valueHoldsNul(e)) return fail("metadata must not contain NUL characters");
  }
  return {};
}

Result<void> validateVectorValues(const std::vector<double>& values, std::string_view field) {
  // The column rounds to the nearest float: from the midpoint between the largest float and 2^128
  // on, that is an infinity, which it refuses.
  constexpr double kFirstBeyondFloat = 0x1.ffffffp+127;
  for (const double v : values) {
    if (std::fabs(v) >= kFirstBeyondFloat) return fail(std::string(field) + " values must fit in a 4-byte float");
  }
  return {};
}

namespace {

// "00" to "99", two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The longest component writeFixed8 writes: sign, 10 digits before the point, point, 8 after.
constexpr std::size_t kMaxFixed8 = 20;

// v rounded to 8 decimals exactly as "%.8f" rounds it: |v| = units / 10^8, with v's sign. For
// |v| < 1e10 with a negative binary exponent (every embedding component): v = m * 2^e is exact,
// so m * 10^8 is exact in 128 bits, and the shift by -e rounds it half to even as printf does.
// Nothing for any other value.
struct Fixed8 {
  bool negative;
  std::uint64_t units;
};

std::optional<Fixed8> fixed8(double v) {
  // Most components take the short way: below 2^40 / 10^8, the product |v| * 10^8 is off by at
  // most 2^-14 from the exact one, so both round to the same whole number unless the fraction
  // lies that near one half. Within 2^-12 of one half, the exact way below decides.
  if (const double magnitude = std::fabs(v); magnitude < 10995.0) {
    const double scaled = magnitude * 1e8;
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;  // exact: both lie on the same grid
    if (std::fabs(fraction - 0.5) > 0x1p-12) {
      return Fixed8{std::signbit(v), static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1u : 0u)};
    }
  }
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF || !(std::fabs(v) < 1e10)) return std::nullopt;
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int shift = biased == 0 ? 1074 : 1075 - biased;  // v = mantissa * 2^-shift
  if (shift <= 0) return std::nullopt;
  std::uint64_t q = 0;
  if (shift <= 80) {  // mantissa * 10^8 < 2^80: beyond, the value rounds to 0
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 100'000'000u;
    q = static_cast<std::uint64_t>(scaled >> shift);
    const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  return Fixed8{(bits >> 63) != 0, q};
}

// Writes v as fixed8 rounds it; returns the end of what it wrote, or nullptr (nothing written)
// where fixed8 gives nothing.
char* writeFixed8(char* p, double v) {
  const auto rounded = fixed8(v);
  if (!rounded) return nullptr;
  if (rounded->negative) *p++ = '-';
  p = std::to_chars(p, p + 10, rounded->units / 100'000'000u).ptr;  // below 10^10
  *p++ = '.';
  auto decimals = static_cast<std::uint32_t>(rounded->units % 100'000'000u);
  for (int i = 6; i >= 0; i -= 2, decimals /= 100) std::memcpy(p + i, kDigitPairs + 2 * (decimals % 100), 2);
  return p + 8;
}

// Room for any component's text: the largest double has 309 digits before the point.
constexpr std::size_t kMaxComponent = 330;

// Writes one component of a literal into room of kMaxComponent bytes; returns its end.
char* writeComponent(char* p, double v) {
  if (char* end = writeFixed8(p, v)) return end;
  return std::to_chars(p, p + kMaxComponent, v, std::chars_format::fixed, 8).ptr;
}

// The float that the database reads from v's component text: the float nearest to the decimal
// (its strtof rounds correctly, as from_chars does).
float componentFloat(double v) {
  if (const auto rounded = fixed8(v); rounded && rounded->units < (std::uint64_t{1} << 53)) {
    // The units and 10^8 are exact doubles, so x is the decimal rounded once to a double. Rounding
    // x to a float again gives the decimal's own float: the two could differ only if x were
    // halfway between two floats while the decimal is not, and below 2^53 units a decimal of 8
    // places is never nearer than 2^-37 * x to such a point that it is not on, while a double's
    // rounding moves it at most 2^-53 * x.
    const auto nearest = static_cast<float>(static_cast<double>(rounded->units) / 1e8);
    return rounded->negative ? -nearest : nearest;
  }
  char text[kMaxComponent];
  float value = 0;
  std::from_chars(text, writeComponent(text, v), value);
  return value;
}

}  // namespace

std::string vectorLiteral(const std::vector<double>& values) {
  std::string out;
  appendVectorLiteral(out, values);
  return out;
}

void appendVectorLiteral(std::string& out, const std::vector<double>& values) {
  // Written in place into room for the common components; a rare longer one is written aside.
  std::size_t at = out.size();
  out.resize(at + 2 + values.size() * (kMaxFixed8 + 1));
  out[at++] = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out[at++] = ',';
    if (char* end = writeFixed8(out.data() + at, values[i])) {
      at = static_cast<std::size_t>(end - out.data());
      continue;
    }
    char buf[kMaxComponent];
    char* end = writeComponent(buf, values[i]);
    const std::size_t rest = out.size() - at;
    out.resize(at);
    out.append(buf, end);
    at = out.size();
    out.resize(at + rest);
  }
  out[at++] = ']';
  out.resize(at);
}

std::size_t vectorBinarySize(const std::vector<double>& values) { return 4 + 4 * values.size(); }

void writeVectorBinary(char* out, const std::vector<double>& values) {
  writeBigEndian16(out, static_cast<std::uint16_t>(values.size()));
  writeBigEndian16(out + 2, 0);  // unused
  for (std::size_t i = 0; i < values.size(); ++i) writeBigEndianFloat(out + 4 + 4 * i, componentFloat(values[i]));
}

double distanceToSimilarity(double distance) {
  const double s = std::fma(-0.5, distance, 1.0);
  if (s < 0) return 0;
  if (s > 1) return 1;
  return s;
}

double maxDistanceForScore(double minScore) {
  // The score falls as the distance grows, and non-negative doubles order as their bit patterns,
  // so a binary search over the patterns of [0, 2] finds the last one that still qualifies; 2
  // scores 0. Exact where 2 * (1 - minScore) would be off by a rounding.
  auto qualifies = [minScore](std::uint64_t bits) { return distanceToSimilarity(std::bit_cast<double>(bits)) >= minScore; };
  std::uint64_t lo = std::bit_cast<std::uint64_t>(0.0);  // scores 1: always qualifies
  std::uint64_t hi = std::bit_cast<std::uint64_t>(2.0);
  if (qualifies(hi)) return 2.0;
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (qualifies(mid) ? lo : hi) = mid;
  }
  return std::bit_cast<double>(lo);
}

json::Value userScopeFilter(const std::vector<std::string>& users) {
  json::Array list(users.begin(), users.end());
  return json::Object{{"contains", json::Object{{"metadata.permissions.users", std::move(list)}}}};
}

}  // namespace kv::kb
