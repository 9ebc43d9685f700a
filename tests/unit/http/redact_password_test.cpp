/*
 * Runs redactPassword over a table of URLs and prints the URL that mismatches.
 */
#include <gtest/gtest.h>

#include "http/client.hpp"

namespace kv::http {
namespace {

// The password runs from the first colon to the last @ before the path or query: u:p@x@h loses
// p@x, while a:b@c after the question mark stays.
TEST(RedactPassword, OnlyThePasswordOfTheUserInformationIsHidden) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8092/embedding", "http://127.0.0.1:8092/embedding"},
      {"http://user:secret@h:1/embedding", "http://user:***@h:1/embedding"},
      {"https://user:s:e:c@h", "https://user:***@h"},
      {"http://:secret@h/", "http://:***@h/"},
      {"http://user@h/", "http://user@h/"},
      {"http://u:p@x@h/?q=a:b@c", "http://u:***@h/?q=a:b@c"},
      {"http://h/path:with@sign", "http://h/path:with@sign"},
      {"http://u:p@h?x", "http://u:***@h?x"},
      {"http://u:p@[::1/embedding", "http://u:***@[::1/embedding"},
      {"no scheme u:p@h", "no scheme u:p@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPassword(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace kv::http
