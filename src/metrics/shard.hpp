#pragma once
// Counting without a shared cache line: each thread writes the shard of its own slot, and a
// reader sums the shards. Threads beyond kShards share slots (still exact, only slower).
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kv::metrics {

inline constexpr std::size_t kShards = 16;
// Off only in the build that measures what counting costs (KV_COUNTING in CMakeLists.txt).
inline constexpr bool kCounting = KV_COUNTING;

// The calling thread's shard, fixed at its first call.
std::size_t shardIndex();

// One value on a cache line of its own. Written with relaxed atomics: a reader may see a value a
// moment old, never a torn one.
struct alignas(64) Cell {
  std::atomic<std::int64_t> value{0};
  void add(std::int64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t load() const { return value.load(std::memory_order_relaxed); }
};

}  // namespace kv::metrics
