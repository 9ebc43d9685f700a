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
  place = waiting_.insert(waiting_.end(), Waiting{Clock::now(), &connection, &place, 0, std::nullopt});
  noteOldest();
}

void ConnectionSet::stopWaiting(WaitPlace& place) {
  if (!place) return;
  release(**place);
  waiting_.erase(*place);
  place.reset();
  noteOldest();
}

void ConnectionSet::holdHeader(WaitPlace& place, std::size_t bytes) {
  if (!place) return;  // evicted already
  Waiting& waiting = **place;
  if (bytes == waiting.headerBytes) return;
  if (bytes > waiting.headerBytes) {
    headerBudget_.add(bytes - waiting.headerBytes);
  } else {
    headerBudget_.sub(waiting.headerBytes - bytes);
  }
  waiting.headerBytes = bytes;
  if (bytes > 0 && !waiting.holding) {
    waiting.holding = holding_.insert(holding_.end(), Holding{Clock::now(), *place});
  } else if (bytes == 0 && waiting.holding) {
    holding_.erase(*waiting.holding);
    waiting.holding.reset();
  }
  noteOldest();
  if (headerBudget_.over()) headerBudget_.shed();
}

bool ConnectionSet::evictOldest() {
  if (waiting_.empty()) return false;
  evict(waiting_.begin());
  return true;
}

// The budget is read again here: what was past the bound when this was asked for may have been
// given back meanwhile.
void ConnectionSet::shedOldestHolding() {
  if (!headerBudget_.over()) return;
  if (!holding_.empty()) {
    ServerMetrics::get().headerSheds.add();
    evict(holding_.front().waiting);
  }
  if (headerBudget_.over()) headerBudget_.shed();
}

void ConnectionSet::evict(std::list<Waiting>::iterator waiting) {
  Drainable* connection = waiting->connection;
  // Out of the queue and the budget at once, so that a second eviction before this one
  // completes takes the next.
  release(*waiting);
  waiting->place->reset();
  waiting_.erase(waiting);
  noteOldest();
  connection->evict();
}

void ConnectionSet::release(Waiting& waiting) {
  headerBudget_.sub(waiting.headerBytes);
  waiting.headerBytes = 0;
  if (waiting.holding) holding_.erase(*waiting.holding);
  waiting.holding.reset();
}

std::optional<ConnectionSet::Clock::rep> ConnectionSet::oldestWait() const {
  const auto oldest = oldest_.load(std::memory_order_acquire);
  if (oldest == kNone) return std::nullopt;
  return oldest;
}

std::optional<ConnectionSet::Clock::rep> ConnectionSet::oldestHold() const {
  const auto oldest = oldestHold_.load(std::memory_order_acquire);
  if (oldest == kNone) return std::nullopt;
  return oldest;
}

void ConnectionSet::noteOldest() {
  oldest_.store(waiting_.empty() ? kNone : waiting_.front().since.time_since_epoch().count(),
                std::memory_order_release);
  oldestHold_.store(holding_.empty() ? kNone : holding_.front().since.time_since_epoch().count(),
                    std::memory_order_release);
}

}  // namespace kv::http
