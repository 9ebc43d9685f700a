/*
 * Decodes, normalises and re-encodes URL paths as plain string work without shared state.
 * decodedSegments splits first and then runs percentDecode on each piece, while cleanPath and
 * escapePath take the text as given and decode nothing.
 */
#include "http/path.hpp"

#include <vector>

#include "base/hex.hpp"

namespace kv::http {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the percent sign: at i = 0, %41 passes with size 3 and %4 fails
      // with size 2.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (plusAsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Resolves dot segments with a stack: /a/./b/../c/ gives /a/c/. A .. with nothing to pop is
// dropped, so the result stays below the root; an empty path gives /.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (path.size() > 1 && path.back() == '/') out += '/';
  return out;
}

// With keepEscapes a percent sign passes through unchanged; otherwise it becomes %25.
std::string escapePath(std::string_view path, bool keepEscapes) {
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos ||
                      (keepEscapes && ch == '%');
    if (keep) {
      out += ch;
    } else {
      out += '%';
      appendHexByte(out, c, kUpperHexDigits);
    }
  }
  return out;
}

// An encoded slash stays inside its segment: /a%2Fb/c gives a/b and c. Empty segments are kept, so
// /a/ gives a and an empty one. One bad escape fails the whole path.
std::optional<std::vector<std::string>> decodedSegments(std::string_view rawPath) {
  std::vector<std::string> segments;
  std::size_t i = rawPath.starts_with('/') ? 1 : 0;
  while (i <= rawPath.size()) {
    std::size_t j = rawPath.find('/', i);
    if (j == std::string_view::npos) j = rawPath.size();
    auto segment = percentDecode(rawPath.substr(i, j - i));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    i = j + 1;
  }
  return segments;
}

}  // namespace kv::http
