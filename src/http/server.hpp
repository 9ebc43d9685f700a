#pragma once
// The HTTP/1.1 (and 1.0) server: persistent connections, one coroutine per connection on a strand
// of its own, no time-outs, no body-size limit, header blocks over 1 MiB refused with 431. While a
// handler runs, the connection keeps one read pending on the socket: the end of the stream or an
// error cancels the handler (pipelined bytes stay buffered for the next request); a handler that
// finishes all the same is answered, and then the connection closes. A handler that throws loses
// only its connection; the fault is logged.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/router.hpp"

namespace kv::http {

class Server {
 public:
  // Opens the listening socket on every local address (IPv6 and IPv4) at the port given as text.
  // The failure text names the address, e.g. "listen tcp :8080: bind: address already in use".
  static Result<std::unique_ptr<Server>> listen(boost::asio::io_context& ioc, std::string_view port,
                                                std::shared_ptr<const Router> router);

  // Starts accepting connections; they are served by the io_context's threads.
  void start();

  unsigned short port() const;

 private:
  Server(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
         std::shared_ptr<const Router> router);
  boost::asio::awaitable<void> acceptLoop();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
};

}  // namespace kv::http
