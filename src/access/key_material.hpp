#pragma once
// Key text, key hash and identifiers. Random bytes come from the operating system's cryptographic
// source; a failure of that source stops the process (no key or id is ever made from bytes it did
// not deliver). All functions are safe to call from any thread.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::access {

// "kvn_" and the unpadded base64url encoding of 32 random bytes (47 characters in all).
Result<std::string> generateAPIKey();

// Lowercase hexadecimal SHA-256 of the exact bytes of the text.
std::string hashKey(std::string_view keyText);

// A random version-4 UUID in lowercase 8-4-4-4-12 form.
std::string generateID();

// The text unchanged when it has the 8-4-4-4-12 hexadecimal shape, else "invalid uuid format".
Result<std::string> parseUUID(std::string_view text);

}  // namespace kv::access
