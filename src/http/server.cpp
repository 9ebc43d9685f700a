#include "http/server.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/socket_text.hpp"
#include "http/server_connection.hpp"

namespace kv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::Server(std::vector<asio::any_io_executor> loops, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
               ServerLimits limits)
    : loops_(std::move(loops)), acceptor_(std::move(acceptor)), router_(std::move(router)), limits_(limits) {}

Result<std::unique_ptr<Server>> Server::listen(std::vector<asio::any_io_executor> loops, std::string_view port,
                                               std::shared_ptr<const Router> router, ServerLimits limits) {
  const std::string address = ":" + std::string(port);
  unsigned long number = 0;
  const bool numeric = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) number = std::stoul(std::string(port));
  if (!numeric) return fail("listen tcp: address tcp/" + std::string(port) + ": unknown port");
  if (number > 65535) return fail("listen tcp: address " + std::string(port) + ": invalid port");

  tcp::acceptor acceptor(loops.front());
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(number));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("listen tcp " + address + ": socket: " + lowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + address + ": bind: " + lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": listen: " + lowerFirst(ec.message()));
  return std::unique_ptr<Server>(new Server(std::move(loops), std::move(acceptor), std::move(router), limits));
}

unsigned short Server::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Server::start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached); }

asio::awaitable<void> Server::acceptLoop() {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto backoff = std::chrono::milliseconds(0);
  for (std::size_t next = 0;; next = (next + 1) % loops_.size()) {
    auto [ec, socket] = co_await acceptor_.async_accept(loops_[next], tuple);
    if (ec) {
      // Out of descriptors and the like: wait a little, longer each time, instead of spinning.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer pause(acceptor_.get_executor(), backoff);
      co_await pause.async_wait(tuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), router_, limits_), asio::detached);
  }
}

}  // namespace kv::http
