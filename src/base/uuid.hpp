#pragma once
// UUIDs as the service writes and accepts them. Safe to call from any thread.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv {

// A random version-4 UUID in lowercase 8-4-4-4-12 form (random_bytes.hpp's source).
std::string generateUUID();

// The text unchanged when it has the 8-4-4-4-12 hexadecimal shape, else "invalid uuid format".
Result<std::string> parseUUID(std::string_view text);

}  // namespace kv
