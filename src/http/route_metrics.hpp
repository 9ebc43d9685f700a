#pragma once
// The counters of one route pattern: answers by status code (korvane_http_requests_total) and how
// long they took (korvane_http_request_duration_seconds). Requests that no pattern takes (the 404,
// redirects, OPTIONS *, requests that cannot be read) count under the route "unmatched".
#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "metrics/registry.hpp"

namespace kv::http {

class RouteMetrics {
 public:
  explicit RouteMetrics(std::string route);
  RouteMetrics(const RouteMetrics&) = delete;
  RouteMetrics& operator=(const RouteMetrics&) = delete;

  // An answered request. The series of a status is made at its first answer; after that counting
  // takes no lock.
  void answered(unsigned status, std::chrono::nanoseconds took) const;

  // The routes no pattern takes.
  static const RouteMetrics& unmatched();

 private:
  metrics::Counter& byStatus(unsigned status) const;

  std::string route_;
  metrics::Histogram& duration_;
  static constexpr unsigned kFirstStatus = 100, kLastStatus = 599;
  mutable std::array<std::atomic<metrics::Counter*>, kLastStatus - kFirstStatus + 1> byStatus_{};
};

}  // namespace kv::http
