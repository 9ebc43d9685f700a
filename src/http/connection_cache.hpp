#pragma once
// Outbound connections kept open between calls, per event loop (an Asio service of the loop's
// io_context) and per origin (scheme, host and port): a call takes the most recently used idle
// one, and gives it back once it has read a whole answer that lets the connection stay open. At
// most kMaxIdlePerOrigin are kept per origin and loop; one idle for longer than kIdleLimit is
// closed (within another kIdleLimit), as is every kept one when the io_context shuts down. While
// connections are kept, a timer to close them is pending on the io_context, so its run() returns
// only once they are closed.
//
// Thread safety: every member may be called from any thread of the io_context; the lock is held
// only to move a pointer, never across a wait or a system call.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/connection_cache_limits.hpp"

namespace kv::http {

// One outbound connection: a TCP socket, and over it TLS with the context it was verified with.
struct OutboundConnection {
  explicit OutboundConnection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  std::unique_ptr<boost::asio::ssl::context> tlsContext;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
};

class ConnectionCache : public boost::asio::execution_context::service {
 public:
  using key_type = ConnectionCache;
  static inline boost::asio::execution_context::id id;

  explicit ConnectionCache(boost::asio::execution_context& context);

  // The most recently kept connection of the origin that the server has not closed meanwhile
  // (closed ones are dropped on the way), or none.
  std::unique_ptr<OutboundConnection> take(const std::string& origin);
  // Keeps the connection for a later call; closes it instead when the origin has enough.
  void keep(const std::string& origin, std::unique_ptr<OutboundConnection> connection);

 private:
  struct Idle {
    std::unique_ptr<OutboundConnection> connection;
    std::chrono::steady_clock::time_point since;
  };
  void shutdown() override;
  void sweep();

  std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;  // per origin, oldest first
  std::optional<boost::asio::steady_timer> sweeper_;
  bool sweeping_ = false;
  bool shut_ = false;
};

}  // namespace kv::http
