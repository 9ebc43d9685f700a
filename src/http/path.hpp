#pragma once
// Request-path rules: percent-decoding, the canonical form the router serves, and re-escaping
// for a Location header.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::http {

// Percent-decodes text; none when an escape is malformed. With plusAsSpace, "+" reads as a space
// (query strings).
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

// The canonical form of a path: a leading "/", repeated slashes collapsed, "." segments removed,
// ".." segments resolved (never above the root), a trailing slash kept. Applied to the path as
// sent, still percent-encoded, so that "%2F" stays inside its segment and "%2E%2E" is a name:
// no escape can add or remove a segment.
std::string cleanPath(std::string_view path);

// Escapes a path for use in a URL. With keepEscapes, a "%" stays as it is: the path is the one
// sent, whose escapes have been checked.
std::string escapePath(std::string_view path, bool keepEscapes = false);

// The segments of a path as sent (between its literal slashes), each percent-decoded; none when
// an escape is malformed. "/a%2Fb/c" gives "a/b" and "c".
std::optional<std::vector<std::string>> decodedSegments(std::string_view rawPath);

}  // namespace kv::http
