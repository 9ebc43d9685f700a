/*
 * Makes API keys and record ids from OpenSSL random bytes, and turns key text into the digest
 * under which stores look a key up. Both generators draw a fixed-size array from randomBytes and
 * encode it as text, so neither has a failure to report: without random bytes the process is
 * already gone. The functions share no mutable state.
 */
#include "access/key_material.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "base/hex.hpp"
#include "base/log.hpp"

namespace kv::access {

namespace {

template <std::size_t N>
std::array<unsigned char, N> randomBytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    logLine("fatal: crypto/rand: failed to read random data");
    // _Exit runs no destructors or atexit handlers, so the process ends here even while other
    // threads are working.
    std::_Exit(1);
  }
  return bytes;
}

std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // Leftover bytes become one character more than their count, without padding. For 32 bytes, ten
  // groups give 40 characters and the last two bytes give 3, so 43 in all.
  if (n - i == 1) {
    const unsigned v = data[i] << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
  } else if (n - i == 2) {
    const unsigned v = data[i] << 16 | data[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
  }
  return out;
}
}  // namespace

Result<std::string> generateAPIKey() {
  const auto bytes = randomBytes<32>();
  return "kvn_" + base64url(bytes.data(), bytes.size());
}

std::string hashKey(std::string_view keyText) {
  // Fetched once: EVP_sha256() makes OpenSSL 3 look the algorithm up (under a lock) on every call,
  // and every authenticated request hashes its key.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(keyText.data(), keyText.size(), digest, &len, sha256, nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) appendHexByte(out, digest[i]);
  return out;
}

std::string generateID() {
  auto b = randomBytes<16>();
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    appendHexByte(out, b[i]);
  }
  return out;
}

Result<std::string> parseUUID(std::string_view text) {
  static constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
  std::size_t piece = 0, start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // The piece count is tested first, so that a sixth piece is refused before it would index past
    // the end of lengths.
    if (piece >= 5 || part.size() != lengths[piece] ||
        part.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return fail("invalid uuid format");
    }
    ++piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Text that ends early leaves the loop without an error: eight hexadecimal digits alone stop
  // with piece at 1.
  if (piece != 5) return fail("invalid uuid format");
  return std::string(text);
}

}  // namespace kv::access
