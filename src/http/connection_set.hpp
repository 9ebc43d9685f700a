#pragma once
// The open connections of one event loop, so that a shutdown can reach them: drain() closes those
// that wait for a next request at once and has the others close after their answer. Used only
// from the loop's own thread, but size(), which any thread may read.
#include <atomic>
#include <cstddef>
#include <unordered_set>

namespace kv::http {

class Drainable {
 public:
  virtual ~Drainable() = default;
  // From now on the connection answers what it has begun and then closes.
  virtual void drain() = 0;
};

class ConnectionSet {
 public:
  // A connection added while the set drains is drained at once.
  void add(Drainable& connection);
  void remove(Drainable& connection);
  void drain();
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  std::unordered_set<Drainable*> members_;
  bool draining_ = false;
  std::atomic<std::size_t> size_{0};
};

}  // namespace kv::http
