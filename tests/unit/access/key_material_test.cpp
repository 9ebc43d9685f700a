/*
 * Checks generated API keys for shape and repeats over 200 draws, then checks key hashing against
 * fixed SHA-256 digests and near-miss inputs.
 */
#include <gtest/gtest.h>

#include <set>

#include "access/key_material.hpp"

namespace kv::access {
namespace {

TEST(KeyMaterial, KeyTextShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto key = generateAPIKey();
    // Stops the test on a failed result, since the lines below dereference it.
    ASSERT_TRUE(key);
    // The four characters of the prefix and 43 more, which must come from the URL-safe base64
    // alphabet without padding.
    ASSERT_EQ(key->size(), 47u);
    EXPECT_TRUE(key->starts_with("kvn_"));
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos);
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(KeyMaterial, HashIsSha256OfTheExactText) {
  EXPECT_EQ(hashKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string key = "kvn_abc";
  // The hash takes the text as it is: a changed letter, a dropped prefix, a trailing space or
  // another letter case each gives a different digest.
  for (const std::string& other : {std::string("kvn_abd"), std::string("abc"), key + " ", std::string("KVN_abc")}) {
    EXPECT_NE(hashKey(other), hashKey(key)) << other;
  }
}

}  // namespace
}  // namespace kv::access
