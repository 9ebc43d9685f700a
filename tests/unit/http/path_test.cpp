/*
 * Checks path normalisation through a table of inputs and results, and percent decoding and
 * escaping through single expectations.
 */
#include <gtest/gtest.h>

#include "http/path.hpp"

namespace kv::http {
namespace {

// A double dot removes the segment before it and stops at the root; /a//b/./c/../ loses c but
// keeps its trailing slash.
TEST(Path, Clean) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/health", "/health"},     {"//health", "/health"},          {"/kb/../health", "/health"},
      {"/./health", "/health"},   {"/admin/api-keys/", "/admin/api-keys/"},
      {"/a//b/./c/../", "/a/b/"}, {"/..", "/"},                     {"/../../x", "/x"},
      {"/", "/"},                 {"//", "/"},                      {"", "/"},
      {"/a/..", "/"},             {"/a/b/..", "/a"},                {"/.../x", "/.../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

TEST(Path, PercentDecodeAndEscape) {
  EXPECT_EQ(percentDecode("/%68ealth"), "/health");
  // The second argument turns a plus into a space.
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  EXPECT_EQ(percentDecode("a+b"), "a+b");
  EXPECT_FALSE(percentDecode("%zz"));
  EXPECT_FALSE(percentDecode("abc%4"));
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_EQ(escapePath("/a b/\xC3\xA9?#"), "/a%20b/%C3%A9%3F%23");
}

}  // namespace
}  // namespace kv::http
