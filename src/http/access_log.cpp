#include "http/access_log.hpp"

#include <cstdio>

#include "base/hex.hpp"

namespace kv::http {

namespace {

// The path of the target: an absolute-form target loses its scheme and authority, every target
// its query.
std::string_view pathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      // The search starts past "://", whose own slashes would match; a "?" also ends the
      // authority, which leaves an empty path.
      const std::size_t slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

void appendVisible(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += '%';
      appendHexByte(out, byte, kUpperHexDigits);
    }
  }
}

}  // namespace

std::string accessLine(const AccessEntry& e) {
  std::string line = "access request_id=";
  line.append(e.requestId).append(" method=");
  if (e.method.empty()) line += '-';  // a request line that could not be read
  else appendVisible(line, e.method);
  line += " path=";
  const auto path = pathOf(e.target);
  if (path.empty()) line += '-';
  else appendVisible(line, path);
  char millis[32];
  // Nanoseconds to milliseconds: 3412000 gives 3.412.
  std::snprintf(millis, sizeof millis, "%.3f", static_cast<double>(e.duration.count()) / 1e6);
  line.append(" status=").append(std::to_string(e.status));
  line.append(" bytes=").append(std::to_string(e.bytes));
  line.append(" duration_ms=").append(millis);
  line.append(" key_id=").append(e.keyId.empty() ? std::string_view("-") : e.keyId);
  return line;
}

}  // namespace kv::http
