/*
 * Parks idle outbound connections under their origin and hands them back newest first, probing
 * each for silence before reuse. Keeping one while no wait is pending arms a single shared timer,
 * whose sweep closes those past the limit and rearms itself until nothing is left. One mutex
 * guards the map and the flags.
 */
#include "http/connection_cache.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace kv::http {

namespace {

// An idle connection is fit for a request when nothing is waiting to be read on it: neither the
// server's end of stream, nor a reset, nor stray bytes (a TLS alert) that would spoil the answer.
bool quiet(OutboundConnection& connection) {
  char byte;
  const ssize_t n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero is end of stream and one is a waiting byte, so only an open socket with an empty receive
  // queue passes. MSG_PEEK leaves any byte in place.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

ConnectionCache::ConnectionCache(boost::asio::execution_context& context) : service(context) {}

std::unique_ptr<OutboundConnection> ConnectionCache::take(const std::string& origin) {
  std::vector<std::unique_ptr<OutboundConnection>> stale;  // closed outside the lock
  std::unique_ptr<OutboundConnection> found;
  {
    const std::lock_guard lock(mutex_);
    const auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& kept = it->second;
    while (!kept.empty() && !found) {
      auto candidate = std::move(kept.back().connection);
      kept.pop_back();
      if (quiet(*candidate)) found = std::move(candidate);
      else stale.push_back(std::move(candidate));
    }
    // No origin keeps an empty deque, so sweep() can take an empty map to mean nothing is kept.
    if (kept.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionCache::keep(const std::string& origin, std::unique_ptr<OutboundConnection> connection) {
  std::unique_ptr<OutboundConnection> surplus;  // closed outside the lock
  bool startSweep = false;
  {
    const std::lock_guard lock(mutex_);
    if (shut_) return;
    auto& kept = idle_[origin];
    // With 8 kept, a ninth pushes out the front one, the longest idle.
    if (kept.size() >= kMaxIdlePerOrigin) {
      surplus = std::move(kept.front().connection);
      kept.pop_front();
    }
    kept.push_back(Idle{std::move(connection), std::chrono::steady_clock::now()});
    if (!sweeper_) sweeper_.emplace(kept.back().connection->socket.get_executor());
    // Only the call that finds no wait pending arms the timer; setting the expiry again would
    // cancel that wait and its sweep.
    startSweep = !sweeping_;
    sweeping_ = true;
    if (startSweep) sweeper_->expires_after(kIdleLimit);
  }
  if (startSweep) sweeper_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void ConnectionCache::sweep() {
  std::vector<std::unique_ptr<OutboundConnection>> expired;  // closed outside the lock
  {
    const std::lock_guard lock(mutex_);
    const auto limit = std::chrono::steady_clock::now() - kIdleLimit;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& kept = it->second;
      // Deques run oldest first, so the first young entry ends the scan. One kept 1 s after arming
      // is 3 s old at the first sweep and goes at the second.
      while (!kept.empty() && kept.front().since <= limit) {
        expired.push_back(std::move(kept.front().connection));
        kept.pop_front();
      }
      it = kept.empty() ? idle_.erase(it) : std::next(it);
    }
    sweeping_ = !idle_.empty();
    if (!sweeping_) return;
    sweeper_->expires_after(kIdleLimit);
  }
  sweeper_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void ConnectionCache::shutdown() {
  const std::lock_guard lock(mutex_);
  shut_ = true;
  // Sockets and timer are released here, while the context's other services still exist.
  idle_.clear();
  sweeper_.reset();
}

}  // namespace kv::http
