// Any bytes as an HTTP request: the parser either refuses them or yields a request that the router
// answers with its own 301 or 404 or hands to a route; nothing crashes, and a route's handler sees
// only canonical paths that its pattern takes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>

#include "http/path.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"

namespace {

boost::asio::awaitable<void> answer(kv::http::Request& req, kv::http::Response& res) {
  if (kv::http::cleanPath(req.path) != req.path) std::abort();
  res.status = 200;
  co_return;
}

const kv::http::Router& router() {
  static const kv::http::Router r = [] {
    kv::http::Router built;
    for (const char* pattern : {"/health", "/kb/search", "/admin/api-keys", "/admin/api-keys/", "/admin"}) {
      built.add(pattern, answer);
    }
    return built;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::http::Request req;
  kv::http::RequestParser parser(req);
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  const std::size_t q = req.target.find('?');
  auto path = kv::http::percentDecode(req.target.substr(0, q));
  if (!path || path->empty() || (*path)[0] != '/') return 0;
  req.path = *path;
  kv::http::Response res;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, router().dispatch(req, res), boost::asio::detached);
  ioc.run();
  if (res.status != 200 && res.status != 301 && res.status != 404) std::abort();
  if (res.status == 301 && res.headers.empty()) std::abort();
  return 0;
}
