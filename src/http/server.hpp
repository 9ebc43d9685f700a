#pragma once
// The HTTP/1.1 (and 1.0) server: persistent connections, one coroutine per connection
// (server_connection.hpp), no time-outs, no body-size limit, header blocks over
// ServerLimits::headerBytes refused with 431. While a handler that waits runs, the connection
// keeps one read pending on the socket: the end of the stream or an error cancels the handler
// (pipelined bytes stay buffered for the next request); a handler that finishes all the same is
// answered, and then the connection closes. What is answered at once (redirects, the 404,
// immediate routes) needs no such watch. A handler that throws loses only its connection; the
// fault is logged. shutdown() ends serving in order: no new connections, the requests under way
// answered, idle connections closed.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/connection_set.hpp"
#include "http/request_trace.hpp"
#include "http/router.hpp"
#include "http/server_limits.hpp"

namespace kv::http {

class Server {
 public:
  // Opens the listening socket on every local address (IPv6 and IPv4) at the port given as text.
  // The failure text names the address, e.g. "listen tcp :8080: bind: address already in use".
  // Connections are dealt out in turn to the event loops, each an io_context run by one thread:
  // a connection stays on its loop, so its completions never wait for another thread. The first
  // loop also accepts. At least one loop. Port "0" takes a free port: port() tells which.
  static Result<std::unique_ptr<Server>> listen(std::vector<boost::asio::any_io_executor> loops,
                                                std::string_view port, std::shared_ptr<const Router> router,
                                                ServerLimits limits, AccessLog accessLog = AccessLog::off);

  // Starts accepting connections.
  void start();

  // Closes the listening socket (new connections are refused), drains every connection and waits
  // until all have closed or the limit has passed; true when all have. Run it on the first loop,
  // the one that accepts. The server must outlive the connections still open afterwards.
  boost::asio::awaitable<bool> shutdown(std::chrono::steady_clock::duration limit);

  // The port the server listens on.
  unsigned short port() const;

 private:
  Server(std::vector<boost::asio::any_io_executor> loops, boost::asio::ip::tcp::acceptor acceptor,
         std::shared_ptr<const Router> router, ServerLimits limits, AccessLog accessLog);
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<bool> makeRoom();
  void shedHeaderHolder();
  // The loop whose set gives the earliest time point of the kind asked (a wait or a hold begun);
  // none when no set has one.
  std::optional<std::size_t> earliestLoop(std::optional<std::chrono::steady_clock::rep> (ConnectionSet::*since)()
                                              const) const;
  std::size_t openConnections() const;

  std::vector<boost::asio::any_io_executor> loops_;
  HeaderBudget headerBudget_;  // shared by the connection sets, so declared before them
  std::vector<std::unique_ptr<ConnectionSet>> connections_;  // one per loop, in the same order
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  AccessLog accessLog_;
};

}  // namespace kv::http
