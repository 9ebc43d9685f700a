#pragma once
// A histogram of durations with fixed upper bounds, sharded by thread: an observation is two
// uncontended atomic adds (its bucket and the sum). Safe from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "metrics/shard.hpp"

namespace kv::metrics {

// Upper bounds in seconds for request, statement and outbound-call latencies: 0.5 ms to 30 s.
inline constexpr double kLatencyBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,   0.5,   1,      2.5,   5,     10,    30};

class Histogram {
 public:
  // Bounds in seconds, ascending; a last bucket without bound (+Inf) is added.
  explicit Histogram(std::span<const double> bounds);

  void observe(std::chrono::nanoseconds duration);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::int64_t> cumulative;  // one per bound, then the +Inf bucket (the count)
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundNanos_;
  // Per shard: one cell per bucket (+Inf last), then the sum in nanoseconds.
  std::unique_ptr<Cell[]> cells_;
  std::size_t stride_;
};

}  // namespace kv::metrics
