#include "console/admin_ui.hpp"

namespace kv::console {
namespace {

boost::asio::awaitable<void> serveAdminPage(kv::http::Request& req, kv::http::Response& res) {
  if (req.method != "GET") {
    res.status = 405;
    co_return;
  }
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = adminPage();
  co_return;
}

}  // namespace

kv::http::Handler handleAdminUI() { return serveAdminPage; }

}  // namespace kv::console
