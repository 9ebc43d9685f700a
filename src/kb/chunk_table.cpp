#include "kb/chunk_table.hpp"

#include <charconv>
#include <cmath>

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

std::string vectorLiteral(const std::vector<double>& values) {
  std::string out = "[";
  // The largest double has 309 digits before the point; with sign, point and 8 digits it fits.
  char buf[330];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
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

json::Value userScopeFilter(const std::vector<std::string>& users) {
  json::Array list(users.begin(), users.end());
  return json::Object{{"contains", json::Object{{"metadata.permissions.users", std::move(list)}}}};
}

}  // namespace kv::kb
