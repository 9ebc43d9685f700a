#pragma once
// The metric families of the process and their Prometheus text form (exposition format 0.0.4).
//
// A series is made once, at start-up or at its first use, under the registry's lock, and lives
// as long as the registry; counting on it takes no lock (counter.hpp, histogram.hpp). Asking again
// for the same name and labels gives the same series. Families and series are written in the
// order they were made. Label values are escaped; they must never hold a secret or unbounded
// client input. Safe from any thread.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/counter.hpp"
#include "metrics/histogram.hpp"

namespace kv::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry {
 public:
  Counter& counter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, Labels labels = {},
                       std::span<const double> bounds = kLatencyBounds);

  // Every family with its series.
  std::string render() const;

 private:
  enum class Type { counter, gauge, histogram };
  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;  // the one of the family's type is set
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::deque<Series> series;
  };
  Series& series(std::string_view name, std::string_view help, Type type, Labels labels,
                 std::span<const double> bounds);

  mutable std::mutex mutex_;
  std::deque<Family> families_;
};

// The process's registry, which every layer counts into.
Registry& registry();

}  // namespace kv::metrics
