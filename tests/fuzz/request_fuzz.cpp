// Any bytes sent to the server's own connection code over a loopback socket: it refuses them with
// its plain-text 400 or 431 (501 for a transfer coding it does not know), or reads requests that
// the router answers with its own 301 or 404 or hands to a route; nothing crashes, every answer
// starts with a status line the server gives, and a route's handler sees only paths, as sent, in canonical form
// that its pattern takes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/connection_set.hpp"
#include "http/path.hpp"
#include "http/router.hpp"
#include "http/server_connection.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> answer(kv::http::Request& req, kv::http::Response& res) {
  if (kv::http::cleanPath(req.rawPath) != req.rawPath) std::abort();
  res.status = 200;
  co_return;
}

std::shared_ptr<const kv::http::Router> router() {
  static const auto r = [] {
    auto built = std::make_shared<kv::http::Router>();
    for (const char* pattern : {"/kb/search", "/admin/api-keys", "/admin/api-keys/", "/admin"}) {
      built->add(pattern, answer);
    }
    built->addImmediate("/health", [](kv::http::Request& req, kv::http::Response& res) {
      if (kv::http::cleanPath(req.rawPath) != req.rawPath) std::abort();
      res.status = 200;
    });
    return std::shared_ptr<const kv::http::Router>(std::move(built));
  }();
  return r;
}

// One loop and one listening socket for the whole run.
struct Loopback {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// Sends the input, ends its side, and reads everything the server answers until it closes.
asio::awaitable<void> client(tcp::socket& socket, std::string_view input, std::string& received) {
  co_await asio::async_write(socket, asio::buffer(input), tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
    received.append(buf, n);
    if (ec) co_return;
  }
}

// Connects and accepts through the loop: libFuzzer's timer signal interrupts a blocking connect
// or accept, and the loop's own calls retry where a blocking call would throw.
asio::awaitable<void> exchange(Loopback& loop, std::string_view input, std::string& received) {
  tcp::socket ours(loop.ioc);
  co_await ours.async_connect(loop.acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket theirs = co_await loop.acceptor.async_accept(asio::use_awaitable);
  static kv::http::HeaderBudget headerBudget(kv::http::ServerLimits{}.pendingHeaderBytes);
  static kv::http::ConnectionSet connections(headerBudget);
  asio::co_spawn(loop.ioc,
                 kv::http::serveConnection(std::move(theirs), router(), kv::http::ServerLimits{}, connections,
                                           kv::http::AccessLog::off),
                 asio::detached);
  co_await client(ours, input, received);
}

bool statusLineOfTheServer(std::string_view answer) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  while (answer.starts_with(kContinue)) answer.remove_prefix(kContinue.size());
  if (answer.empty()) return true;  // closed without a word: the client's request was incomplete
  if (!answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ")) return false;
  const std::string_view status = answer.substr(9, 4);
  if (status == "301 ") return answer.find("\r\nLocation: ") != std::string_view::npos;
  return status == "200 " || status == "400 " || status == "404 " || status == "431 " || status == "501 ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loopback loop;
  std::string received;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(loop.ioc, exchange(loop, input, received), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  loop.ioc.restart();
  loop.ioc.run();
  if (!statusLineOfTheServer(received)) std::abort();
  return 0;
}
