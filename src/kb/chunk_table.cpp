#include "kb/chunk_table.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/digits.hpp"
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

// v with 8 decimals exactly as "%.8f" writes it, for |v| < 1e10 with a negative binary exponent
// (every embedding component): v = m * 2^e is exact, so m * 10^8 is exact in 128 bits, and the
// shift by -e rounds it half to even as printf does. False for any other value.
bool appendFixed8(std::string& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF || !(std::fabs(v) < 1e10)) return false;
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int shift = biased == 0 ? 1074 : 1075 - biased;  // v = mantissa * 2^-shift
  if (shift <= 0) return false;
  std::uint64_t q = 0;
  if (shift <= 80) {  // mantissa * 10^8 < 2^80: beyond, the value rounds to 0
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 100'000'000u;
    q = static_cast<std::uint64_t>(scaled >> shift);
    const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if (bits >> 63) out += '-';
  char whole[24];
  const auto end = std::to_chars(whole, whole + sizeof whole, q / 100'000'000u).ptr;
  out.append(whole, end);
  out += '.';
  appendDigits(out, q % 100'000'000u, 8);
  return true;
}

}  // namespace

std::string vectorLiteral(const std::vector<double>& values) {
  std::string out;
  out.reserve(2 + values.size() * 12);
  out += '[';
  // The largest double has 309 digits before the point; with sign, point and 8 digits it fits.
  char buf[330];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    if (appendFixed8(out, values[i])) continue;
    const auto r = std::to_chars(buf, buf + sizeof buf, values[i], std::chars_format::fixed, 8);
    out.append(buf, r.ptr);
  }
  out += ']';
  return out;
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
