#pragma once
// The id that follows a request through the access log and back to the client in X-Request-Id.
#include <optional>
#include <string>
#include <string_view>

namespace kv::http {

inline constexpr std::size_t kMaxRequestIdLength = 128;

// An incoming X-Request-Id of 1 to kMaxRequestIdLength visible ASCII characters (! to ~) is kept;
// anything else (none, empty, too long, a space or a control or non-ASCII byte) is replaced by a
// new one: 32 random lowercase hex digits.
std::string requestId(std::optional<std::string_view> incoming);

}  // namespace kv::http
