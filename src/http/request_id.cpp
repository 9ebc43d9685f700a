#include "http/request_id.hpp"

#include <cstdint>
#include <random>

#include "base/hex.hpp"

namespace kv::http {

namespace {

bool usable(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  for (const unsigned char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// 128 random bits in hex. The generator is the thread's own, seeded once from the system: ids
// need to be unique, not secret.
std::string fresh() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string id(32, '0');
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4) id[static_cast<std::size_t>(half * 16 + i)] = kLowerHexDigits[bits & 0xf];
  }
  return id;
}

}  // namespace

std::string requestId(std::optional<std::string_view> incoming) {
  if (incoming && usable(*incoming)) return std::string(*incoming);
  return fresh();
}

}  // namespace kv::http
