#pragma once
// The open connections of one event loop, so that a shutdown can reach them: drain() closes those
// that wait for a next request at once and has the others close after their answer. It also keeps
// those that wait for a request header, oldest first, so that a full server can close the one
// that has waited longest. Used only from the loop's own thread, but reserve() (the accepting
// thread's) and size() and oldestWait(), which any thread may read.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
#include <optional>
#include <unordered_set>

namespace kv::http {

class Drainable {
 public:
  virtual ~Drainable() = default;
  // From now on the connection answers what it has begun and then closes.
  virtual void drain() = 0;
  // The connection, waiting for a header, closes at once.
  virtual void evict() = 0;
};

class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;
  struct Waiting;
  // Where a waiting connection stands in the queue; empty while it does not wait.
  using WaitPlace = std::optional<std::list<Waiting>::iterator>;
  struct Waiting {
    Clock::time_point since;
    Drainable* connection;
    WaitPlace* place;  // the connection's, emptied when it is evicted
  };

  // Counts a connection accepted for this loop, from the accepting thread, before it runs: the
  // cap then sees it at once. Its remove() uncounts it.
  void reserve() { size_.fetch_add(1, std::memory_order_acq_rel); }
  // A connection added while the set drains is drained at once.
  void add(Drainable& connection);
  void remove(Drainable& connection);
  void drain();
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // Waits start in time order, so the queue's front is the one waiting longest.
  void startWaiting(Drainable& connection, WaitPlace& place);
  void stopWaiting(WaitPlace& place);
  // Closes the connection waiting longest for a header; false when none waits.
  bool evictOldest();
  // When the longest wait for a header began, as steady-clock ticks; none when nobody waits.
  std::optional<Clock::rep> oldestWait() const;

 private:
  void noteOldest();

  std::unordered_set<Drainable*> members_;
  std::list<Waiting> waiting_;
  bool draining_ = false;
  std::atomic<std::size_t> size_{0};
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> oldest_{kNone};
};

}  // namespace kv::http
