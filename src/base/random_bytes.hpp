#pragma once
// Bytes from the operating system's cryptographic source. A failure of that source stops the
// process: no key or id is ever made from bytes it did not deliver. Safe from any thread.
#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <cstdlib>

#include "base/log.hpp"

namespace kv {

template <std::size_t N>
std::array<unsigned char, N> randomBytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    logLine("fatal: crypto/rand: failed to read random data");
    std::_Exit(1);
  }
  return bytes;
}

}  // namespace kv
