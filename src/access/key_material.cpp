/*
 * Makes new key texts and the hashes by which stores find them. The hash covers the whole text,
 * prefix included, so the same text always leads to the same hash and a store need not keep the
 * text.
 */
#include "access/key_material.hpp"

#include <openssl/evp.h>

#include "base/hex.hpp"
#include "base/random_bytes.hpp"

namespace kv::access {

namespace {

std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 0x4D 0x61 0x6E gives 19, 22, 5, 46,
    // which is "TWFu".
    const unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters and two give three, the missing low bits being zero.
  // 32 bytes make ten groups and two over: 40 + 3 = 43 characters.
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

}  // namespace kv::access
