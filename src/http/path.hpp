#pragma once
// Request-path rules: percent-decoding, the canonical form the router serves, and re-escaping
// for a Location header.
#include <optional>
#include <string>
#include <string_view>

namespace kv::http {

// Percent-decodes text; none when an escape is malformed. With plusAsSpace, "+" reads as a space
// (query strings).
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

// The canonical form of a path: a leading "/", repeated slashes collapsed, "." segments removed,
// ".." segments resolved (never above the root), a trailing slash kept.
std::string cleanPath(std::string_view path);

// Escapes a decoded path for use in a URL.
std::string escapePath(std::string_view path);

}  // namespace kv::http
