// Any input: the reader either fails with a message or yields a value that the writer can encode
// and the reader reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kv::json::parseValue(text);
  if (!value) {
    if (value.error().message.empty()) std::abort();
    return 0;
  }
  auto encoded = kv::json::encode(*value);
  if (!encoded) std::abort();  // parsed numbers are always finite
  auto again = kv::json::parseValue(*encoded);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
