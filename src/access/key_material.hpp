#pragma once
// Key text and key hash. Random bytes come from the operating system's cryptographic source
// (base/random_bytes.hpp). All functions are safe to call from any thread.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::access {

// "kvn_" and the unpadded base64url encoding of 32 random bytes (47 characters in all).
Result<std::string> generateAPIKey();

// Lowercase hexadecimal SHA-256 of the exact bytes of the text.
std::string hashKey(std::string_view keyText);

}  // namespace kv::access
