#include "http/server.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/socket_text.hpp"
#include "http/memory_return.hpp"
#include "http/server_connection.hpp"

namespace kv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::Server(std::vector<asio::any_io_executor> loops, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
               ServerLimits limits, AccessLog accessLog)
    : loops_(std::move(loops)),
      headerBudget_(limits.pendingHeaderBytes, [this] { shedHeaderHolder(); }),
      acceptor_(std::move(acceptor)),
      router_(std::move(router)),
      limits_(limits),
      accessLog_(accessLog) {
  for (std::size_t i = 0; i < loops_.size(); ++i) connections_.push_back(std::make_unique<ConnectionSet>(headerBudget_));
}

Result<std::unique_ptr<Server>> Server::listen(std::vector<asio::any_io_executor> loops, std::string_view port,
                                               std::shared_ptr<const Router> router, ServerLimits limits,
                                               AccessLog accessLog) {
  const std::string address = ":" + std::string(port);
  unsigned long number = 0;
  // At most five digits, so std::stoul cannot overflow; 65536 to 99999 pass here and fail the
  // range check below. Port 0 is accepted and lets the system choose, and port() then tells which.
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
    // With this off, one IPv6 socket takes IPv4 clients too. Where an IPv6 socket cannot be
    // opened, the other branch falls back to IPv4.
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
  return std::unique_ptr<Server>(
      new Server(std::move(loops), std::move(acceptor), std::move(router), limits, accessLog));
}

// Gives 0 when the local endpoint cannot be read, for instance once shutdown has closed the
// acceptor.
unsigned short Server::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Server::start() {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
  returnMemoryAfterBursts(acceptor_.get_executor());
}

asio::awaitable<void> Server::acceptLoop() {
  // Errors come back as values, so that a failed accept does not throw out of the loop.
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  // Failures in a row wait 5, 10, 20 and so on up to 640, then 1000 ms each; one successful accept
  // starts the series afresh.
  auto backoff = std::chrono::milliseconds(0);
  for (std::size_t next = 0;; next = (next + 1) % loops_.size()) {
    auto [ec, socket] = co_await acceptor_.async_accept(loops_[next], tuple);
    // Tested before ec, because closing the acceptor also ends the pending accept with an error,
    // which would otherwise be retried for ever.
    if (!acceptor_.is_open()) co_return;  // shut down
    if (ec) {
      // Out of descriptors and the like: wait a little, longer each time, instead of spinning.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer pause(acceptor_.get_executor(), backoff);
      co_await pause.async_wait(tuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    bool room = true;
    if (openConnections() >= limits_.connections) room = co_await makeRoom();
    if (!room) {
      boost::system::error_code ignored;
      socket.close(ignored);  // refused: every open connection is busy with a request
      continue;
    }
    connections_[next]->reserve();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), router_, limits_, *connections_[next], accessLog_),
                   asio::detached);
  }
}

namespace {

// Runs on the set's own loop, so that it sees the queue as it is.
asio::awaitable<bool> evictOldestOf(ConnectionSet& set) { co_return set.evictOldest(); }

}  // namespace

std::optional<std::size_t> Server::earliestLoop(std::optional<std::chrono::steady_clock::rep> (ConnectionSet::*since)()
                                                    const) const {
  std::optional<std::size_t> loop;
  std::chrono::steady_clock::rep earliest = 0;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const auto began = ((*connections_[i]).*since)();
    if (began && (!loop || *began < earliest)) {
      loop = i;
      earliest = *began;
    }
  }
  return loop;
}

// At the cap: the connection that has waited longest for a header, across the loops, is closed.
// A loop's oldest wait may be out of date by the time the eviction reaches it; then the next is
// tried. False when no connection waits for a header.
asio::awaitable<bool> Server::makeRoom() {
  for (std::size_t attempt = 0; attempt <= connections_.size(); ++attempt) {
    const auto loop = earliestLoop(&ConnectionSet::oldestWait);
    if (!loop) co_return false;
    const bool evicted = co_await asio::co_spawn(loops_[*loop], evictOldestOf(*connections_[*loop]), asio::use_awaitable);
    if (evicted) co_return true;
  }
  co_return false;
}

// Past the header budget: the connection that has held header bytes longest, across the loops,
// is closed on its own loop, which tells the budget again while that is not enough. The choice
// may be out of date when it arrives: the set then looks at the budget and its queue as they are.
void Server::shedHeaderHolder() {
  const auto loop = earliestLoop(&ConnectionSet::oldestHold);
  if (!loop) return;
  asio::post(loops_[*loop], [set = connections_[*loop].get()] { set->shedOldestHolding(); });
}

// The sets are read one after another while other loops may change them, so the sum is an
// estimate.
std::size_t Server::openConnections() const {
  std::size_t open = 0;
  for (const auto& set : connections_) open += set->size();
  return open;
}

// Call it on the acceptor's executor, since it closes the acceptor without a lock. False means
// that the limit passed with connections still open, and these are not closed here. With a limit
// of zero the drain is still posted but not waited for.
asio::awaitable<bool> Server::shutdown(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    asio::post(loops_[i], [set = connections_[i].get()] { set->drain(); });
  }
  // The connections end on their own loops; a short poll sees the last one go.
  asio::steady_timer tick(acceptor_.get_executor());
  while (openConnections() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

}  // namespace kv::http
