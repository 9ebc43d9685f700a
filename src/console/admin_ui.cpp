#include "console/admin_ui.hpp"

#include <openssl/evp.h>

#include <string>

namespace kv::console {
namespace {

// The text between the first `<tag>` and its closing tag: the bytes a browser hashes.
std::string_view inlineText(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = page.find(open);
  if (start == std::string_view::npos) return {};
  const auto from = start + open.size();
  return page.substr(from, page.find(close, from) - from);
}

// A CSP hash source: 'sha256-' and the padded base64 of the text's SHA-256.
std::string hashSource(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string encoded(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(len));
  return "'sha256-" + encoded + "'";
}

boost::asio::awaitable<void> serveAdminPage(kv::http::Request& req, kv::http::Response& res) {
  if (req.method != "GET") {
    res.status = 405;
    co_return;
  }
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Content-Security-Policy", contentSecurityPolicy());
  res.body = adminPage();
  co_return;
}

}  // namespace

const std::string& contentSecurityPolicy() {
  // Hashed from the embedded page itself, so the policy cannot drift from what is served.
  static const std::string policy = "default-src 'none'; style-src " + hashSource(inlineText(adminPage(), "style")) +
                                    "; script-src " + hashSource(inlineText(adminPage(), "script")) +
                                    "; connect-src 'self'; frame-ancestors 'none'";
  return policy;
}

kv::http::Handler handleAdminUI() { return serveAdminPage; }

}  // namespace kv::console
