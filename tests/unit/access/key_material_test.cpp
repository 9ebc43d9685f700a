/*
 * Checks generated API keys, key hashing, and the making and parsing of UUIDs. Random output is
 * sampled 200 times and tested for shape, while hashing and parsing are held to fixed inputs.
 * Generated ids are also passed to the parser, which ties the two together.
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
    ASSERT_TRUE(key);
    // The 47 characters are the 4 of "kvn_" plus 43 from the URL-safe base64 alphabet, checked
    // from index 4 on.
    ASSERT_EQ(key->size(), 47u);
    EXPECT_TRUE(key->starts_with("kvn_"));
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos);
    seen.insert(*key);
  }
  // A set drops duplicates, so a single repeated key would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(KeyMaterial, HashIsSha256OfTheExactText) {
  EXPECT_EQ(hashKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string key = "kvn_abc";
  // The variants differ in the last letter, the prefix, a trailing space and case, so a hash that
  // trimmed, stripped or folded its input would fail here.
  for (const std::string& other : {std::string("kvn_abd"), std::string("abc"), key + " ", std::string("KVN_abc")}) {
    EXPECT_NE(hashKey(other), hashKey(key)) << other;
  }
}

TEST(KeyMaterial, GeneratedIdsAreVersion4) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = generateID();
    // This one is an ASSERT because the fixed indexes below need the full length: 32 hex digits
    // and 4 hyphens.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    // The top two bits of this digit are the variant, binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_TRUE(parseUUID(id));
  }
}

TEST(KeyMaterial, ParseUUID) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123e4567-e89b-12d3-a456", false},
      {"123e4567-e89b-12d3-a456-426614174000-1", false},
      {"123e456-e89b-12d3-a456-426614174000", false},
      {"123e45678-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-426614174000 ", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"", false},
      {"----", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseUUID(c.in);
    EXPECT_EQ(r.has_value(), c.ok);
    // The text must come back unchanged, so the uppercase case also shows that parsing does not
    // fold to lowercase.
    if (c.ok) EXPECT_EQ(*r, c.in);
    else EXPECT_EQ(r.error().message, "invalid uuid format");
  }
}

}  // namespace
}  // namespace kv::access
