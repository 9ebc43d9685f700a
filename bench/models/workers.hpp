#pragma once
// What the model benchmarks share: the hub settings from HF_HUB_CACHE (else HOME's cache), and T
// threads that each repeat a step with a workspace of their own for a time, as the inference pool
// runs its threads.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "models/bert.hpp"
#include "models/hub.hpp"

namespace kv::bench {

inline models::HubSettings hubFromEnvironment() {
  models::HubSettings hub;
  const char* cache = std::getenv("HF_HUB_CACHE");
  hub.cacheDir = models::hubCacheDir(cache ? cache : "", "", std::getenv("HOME") ? std::getenv("HOME") : "");
  return hub;
}

// The units per second that `step` (which returns the units it did) reaches on `threads` threads.
inline double perSecond(int threads, double duration, const std::function<long(models::Workspace&)>& step) {
  using Clock = std::chrono::steady_clock;
  const auto elapsed = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
  std::atomic<long> done{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      models::Workspace work;
      while (elapsed(start) < duration) done += step(work);
    });
  }
  for (auto& w : workers) w.join();
  return static_cast<double>(done) / elapsed(start);
}

}  // namespace kv::bench
