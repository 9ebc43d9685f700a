/*
 * Files each duration under a single bucket in the calling thread's shard and leaves the adding up
 * to the reader, which sums the shards first and makes the buckets cumulative afterwards.
 */
#include "metrics/histogram.hpp"

namespace kv::metrics {

// With 15 bounds a shard takes 17 cells: 15 buckets, +Inf and the sum.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      cells_(std::make_unique<Cell[]>(kShards * (bounds.size() + 2))),
      stride_(bounds.size() + 2) {
  for (const double b : bounds_) boundNanos_.push_back(static_cast<std::int64_t>(b * 1e9));
}

void Histogram::observe(std::chrono::nanoseconds duration) {
  if constexpr (!kCounting) return;
  const std::int64_t ns = duration.count();
  // An upper bound belongs to its own bucket: with bounds 0.5 and 1, exactly 500000000 ns lands in
  // bucket 0 and one nanosecond more in bucket 1.
  std::size_t bucket = 0;
  while (bucket < boundNanos_.size() && ns > boundNanos_[bucket]) ++bucket;
  Cell* shard = &cells_[shardIndex() * stride_];
  shard[bucket].add(1);
  shard[stride_ - 1].add(ns);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.assign(stride_ - 1, 0);
  std::int64_t sumNanos = 0;
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    const Cell* cells = &cells_[shard * stride_];
    for (std::size_t b = 0; b + 1 < stride_; ++b) s.cumulative[b] += cells[b].load();
    sumNanos += cells[stride_ - 1].load();
  }
  // Bucket counts 3, 1, 2 become 3, 4, 6, so the last entry is the number of observations.
  for (std::size_t b = 1; b < s.cumulative.size(); ++b) s.cumulative[b] += s.cumulative[b - 1];
  s.sumSeconds = static_cast<double>(sumNanos) / 1e9;
  return s;
}

}  // namespace kv::metrics
