#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>

#include "console/admin_ui.hpp"

namespace kv::console {
namespace {

kv::http::Response serve(const std::string& method) {
  kv::http::Request req;
  req.method = method;
  req.target = "/admin?admin_key=k";
  req.path = "/admin";
  req.rawQuery = "admin_key=k";
  kv::http::Response res;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handleAdminUI()(req, res), boost::asio::detached);
  io.run();
  return res;
}

TEST(AdminPage, GetAnswersThePageAsHtmlWithoutCachingHeaders) {
  const auto res = serve("GET");
  EXPECT_EQ(res.status, 200u);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].first, "Content-Type");
  EXPECT_EQ(res.headers[0].second, "text/html; charset=utf-8");
  EXPECT_EQ(res.body, adminPage());
}

TEST(AdminPage, OtherMethodsAnswer405WithNothingElse) {
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    const auto res = serve(method);
    EXPECT_EQ(res.status, 405u);
    EXPECT_TRUE(res.headers.empty());
    EXPECT_TRUE(res.body.empty());
  }
}

TEST(AdminPage, IsOneFixedTextOf8254Bytes) {
  EXPECT_EQ(adminPage().size(), 8254u);
  EXPECT_TRUE(adminPage().starts_with("<!DOCTYPE html>\n<html lang=\"ja\">"));
}

// Everything the page needs is inside it: no external script, style sheet, image or font. The
// only address in it is the pre-filled base URL of the local service.
TEST(AdminPage, LoadsNothingFromElsewhere) {
  const std::string_view page = adminPage();
  for (const char* needle : {"src=", "href=", "<link", "@import", "url(", "<iframe", "<img"}) {
    SCOPED_TRACE(needle);
    EXPECT_EQ(page.find(needle), std::string_view::npos);
  }
  const std::string_view baseUrl = "value=\"http://localhost:8080\"";
  const auto first = page.find("://");
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(page.substr(first - 11, baseUrl.size()), baseUrl);
  EXPECT_EQ(page.find("://", first + 1), std::string_view::npos);
}

}  // namespace
}  // namespace kv::console
