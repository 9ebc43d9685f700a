#pragma once
// The open connections of one event loop, so that a shutdown can reach them: drain() closes those
// that wait for a next request at once and has the others close after their answer. It also keeps
// those that wait for a request header, oldest first, so that a full server can close the one
// that has waited longest, and, of those, the ones that hold bytes of a header block begun, in
// the order they began to hold: their bytes count in the server's HeaderBudget, and past its
// bound the one holding longest across the loops is closed. Used only from the loop's own thread,
// but reserve() (the accepting thread's) and size(), oldestWait() and oldestHold(), which any
// thread may read.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
#include <optional>
#include <unordered_set>

#include "http/header_budget.hpp"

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
  struct Holding {
    Clock::time_point since;
    std::list<Waiting>::iterator waiting;
  };
  struct Waiting {
    Clock::time_point since;
    Drainable* connection;
    WaitPlace* place;  // the connection's, emptied when it is evicted
    std::size_t headerBytes;  // held for its header block, counted in the budget
    std::optional<std::list<Holding>::iterator> holding;  // while it holds any
  };

  explicit ConnectionSet(HeaderBudget& headerBudget) : headerBudget_(headerBudget) {}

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
  // Gives back what the wait held of a header block.
  void stopWaiting(WaitPlace& place);
  // The waiting connection now holds this many bytes for its header block (0 while it has
  // received none); past the budget's bound the budget is told to shed.
  void holdHeader(WaitPlace& place, std::size_t bytes);
  // Closes the connection waiting longest for a header; false when none waits.
  bool evictOldest();
  // While the budget is still past its bound: closes the connection of this loop that has held
  // header bytes longest, and tells the budget again when that was not enough.
  void shedOldestHolding();
  // When the longest wait for a header began, as steady-clock ticks; none when nobody waits.
  std::optional<Clock::rep> oldestWait() const;
  // When the longest hold of header bytes began, likewise; none when nobody holds any.
  std::optional<Clock::rep> oldestHold() const;

 private:
  void noteOldest();
  // Takes the connection out of the queue, gives back what it held and closes it.
  void evict(std::list<Waiting>::iterator waiting);
  void release(Waiting& waiting);

  std::unordered_set<Drainable*> members_;
  std::list<Waiting> waiting_;
  std::list<Holding> holding_;  // those of waiting_ that hold header bytes, longest first
  HeaderBudget& headerBudget_;
  bool draining_ = false;
  std::atomic<std::size_t> size_{0};
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> oldest_{kNone};
  std::atomic<Clock::rep> oldestHold_{kNone};
};

}  // namespace kv::http
