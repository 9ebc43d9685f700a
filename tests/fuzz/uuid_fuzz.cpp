// Any input: parseUUID accepts exactly the 8-4-4-4-12 hexadecimal shape and returns it unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/uuid.hpp"

namespace {
bool shaped(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Index 8 must hold a dash and index 9 must not: the dash positions and the hex positions
    // exclude each other.
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built from pointer and length, so NUL bytes inside the input stay in the string and count
  // towards the 36 characters.
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = kv::parseUUID(text);
  if (r.has_value() != shaped(text)) std::abort();
  if (r && *r != text) std::abort();
  if (!r && r.error().message != "invalid uuid format") std::abort();
  return 0;
}
