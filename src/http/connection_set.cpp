#include "http/connection_set.hpp"

namespace kv::http {

void ConnectionSet::add(Drainable& connection) {
  members_.insert(&connection);
  if (draining_) connection.drain();
}

void ConnectionSet::remove(Drainable& connection) {
  members_.erase(&connection);
  size_.fetch_sub(1, std::memory_order_acq_rel);
}

void ConnectionSet::drain() {
  draining_ = true;
  // Draining only cancels waits, whose completions run later: no member leaves meanwhile.
  for (auto* connection : members_) connection->drain();
}

void ConnectionSet::startWaiting(Drainable& connection, WaitPlace& place) {
  place = waiting_.insert(waiting_.end(), Waiting{Clock::now(), &connection, &place});
  noteOldest();
}

void ConnectionSet::stopWaiting(WaitPlace& place) {
  if (!place) return;
  waiting_.erase(*place);
  place.reset();
  noteOldest();
}

bool ConnectionSet::evictOldest() {
  if (waiting_.empty()) return false;
  Drainable* connection = waiting_.front().connection;
  // Out of the queue at once, so that a second eviction before this one completes takes the next.
  waiting_.front().place->reset();
  waiting_.pop_front();
  noteOldest();
  connection->evict();
  return true;
}

std::optional<ConnectionSet::Clock::rep> ConnectionSet::oldestWait() const {
  const auto oldest = oldest_.load(std::memory_order_acquire);
  if (oldest == kNone) return std::nullopt;
  return oldest;
}

void ConnectionSet::noteOldest() {
  oldest_.store(waiting_.empty() ? kNone : waiting_.front().since.time_since_epoch().count(),
                std::memory_order_release);
}

}  // namespace kv::http
