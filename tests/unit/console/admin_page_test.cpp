#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>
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

TEST(AdminPage, GetAnswersThePageAsHtmlWithItsPolicyAndNoCachingHeaders) {
  const auto res = serve("GET");
  EXPECT_EQ(res.status, 200u);
  ASSERT_EQ(res.headers.size(), 2u);
  EXPECT_EQ(res.headers[0].first, "Content-Type");
  EXPECT_EQ(res.headers[0].second, "text/html; charset=utf-8");
  EXPECT_EQ(res.headers[1].first, "Content-Security-Policy");
  EXPECT_EQ(res.headers[1].second, contentSecurityPolicy());
  EXPECT_EQ(res.body, adminPage());
}

// Only the page's one style sheet and one script run, by hash: an inline handler or style
// attribute in the markup would be refused by the browser.
TEST(AdminPage, PolicyAllowsOnlyTheInlineStyleAndScriptByHash) {
  const std::string hash = "'sha256-[A-Za-z0-9+/]{43}='";
  EXPECT_TRUE(std::regex_match(contentSecurityPolicy(),
                               std::regex("default-src 'none'; style-src " + hash + "; script-src " + hash +
                                          "; connect-src 'self'; frame-ancestors 'none'")))
      << contentSecurityPolicy();
  const std::string page(adminPage());
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<[^>]*\s(on[a-z]+|style)\s*=)", std::regex::icase)));
  for (const char* tag : {"<style", "<script"}) {
    SCOPED_TRACE(tag);
    const auto first = page.find(tag);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(page.find(tag, first + 1), std::string::npos);
  }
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
