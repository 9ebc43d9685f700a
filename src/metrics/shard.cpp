/*
 * Hands out slots in turn at each thread's first call; with 16 shards the 17th thread shares slot
 * 0.
 */
#include "metrics/shard.hpp"

namespace kv::metrics {

std::size_t shardIndex() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

}  // namespace kv::metrics
