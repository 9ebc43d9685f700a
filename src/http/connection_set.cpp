#include "http/connection_set.hpp"

namespace kv::http {

void ConnectionSet::add(Drainable& connection) {
  members_.insert(&connection);
  size_.store(members_.size(), std::memory_order_release);
  if (draining_) connection.drain();
}

void ConnectionSet::remove(Drainable& connection) {
  members_.erase(&connection);
  size_.store(members_.size(), std::memory_order_release);
}

void ConnectionSet::drain() {
  draining_ = true;
  // Draining only cancels waits, whose completions run later: no member leaves meanwhile.
  for (auto* connection : members_) connection->drain();
}

}  // namespace kv::http
