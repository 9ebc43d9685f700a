#pragma once
// Latencies of a run of requests and their percentiles, for the figure lines of the cases that
// compare a client's answers under load with its answers alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kv::test {

struct Latencies {
  std::vector<std::chrono::milliseconds> each;
  std::size_t answered = 0;

  // By nearest rank, p from 0 to 1: 0.5 the median, 0.99 of 100 the second slowest, 1 the slowest.
  std::chrono::milliseconds percentile(double p) {
    if (each.empty()) return {};
    std::sort(each.begin(), each.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(each.size())));
    return each[std::clamp<std::size_t>(rank, 1, each.size()) - 1];
  }
};

}  // namespace kv::test
