/*
 * Checks UUID generation and parsing, and ties the two together: each generated id must also be
 * accepted by the parser. The parser is then given a table of well-formed and malformed texts,
 * where success returns the input and failure one fixed message.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(Uuid, GeneratedOnesAreVersion4) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = generateUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    // The version digit of the 8-4-4-4-12 layout.
    EXPECT_EQ(id[14], '4');
    // The variant digit: its top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_TRUE(parseUUID(id));
  }
}

TEST(Uuid, ParseTakesExactlyTheHexadecimalShape) {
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
    // An accepted text comes back unchanged, so the upper-case case stays upper case.
    if (c.ok) EXPECT_EQ(*r, c.in);
    else EXPECT_EQ(r.error().message, "invalid uuid format");
  }
}

}  // namespace
}  // namespace kv
