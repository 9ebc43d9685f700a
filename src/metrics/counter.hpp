#pragma once
// A counter (only goes up) and a gauge (goes up and down), both sharded by thread: adding is one
// uncontended atomic add, reading sums the shards. Safe from any thread.
#include <array>
#include <cstdint>

#include "metrics/shard.hpp"

namespace kv::metrics {

// What every thread added, summed on reading.
class ShardedSum {
 public:
  std::int64_t value() const {
    std::int64_t sum = 0;
    for (const auto& cell : cells_) sum += cell.load();
    return sum;
  }

 protected:
  void addHere(std::int64_t n) {
    if constexpr (kCounting) cells_[shardIndex()].add(n);
  }

 private:
  std::array<Cell, kShards> cells_;
};

class Counter : public ShardedSum {
 public:
  void add(std::int64_t n = 1) { addHere(n); }
};

// The sum of what every thread added and took away, so one thread may raise it and another lower
// it (a connection counted where it opened and where it closed).
class Gauge : public ShardedSum {
 public:
  void add(std::int64_t n) { addHere(n); }
  void sub(std::int64_t n) { addHere(-n); }
};

}  // namespace kv::metrics
