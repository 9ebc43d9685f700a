/*
 * Counts and times the answers of one route, making the series of a status on first use and then
 * finding it through an atomic slot.
 */
#include "http/route_metrics.hpp"

#include <algorithm>

namespace kv::http {

RouteMetrics::RouteMetrics(std::string route)
    : route_(std::move(route)),
      duration_(metrics::registry().histogram("korvane_http_request_duration_seconds",
                                              "Time from a request's header to the end of its answer, by route pattern.",
                                              {{"route", route_}})) {}

metrics::Counter& RouteMetrics::byStatus(unsigned status) const {
  // A status outside 100 to 599 counts at the nearer end: 0 goes to slot 0 with code "100", 700 to
  // slot 499 with code "599".
  const unsigned slot = std::clamp(status, kFirstStatus, kLastStatus) - kFirstStatus;
  metrics::Counter* counter = byStatus_[slot].load(std::memory_order_acquire);
  if (counter) return *counter;
  // Threads that race here get the same series from the registry.
  counter = &metrics::registry().counter("korvane_http_requests_total", "Requests answered, by route pattern and status.",
                                         {{"route", route_}, {"code", std::to_string(slot + kFirstStatus)}});
  // The release pairs with the acquire load above, so a thread that sees the pointer also sees the
  // finished counter behind it.
  byStatus_[slot].store(counter, std::memory_order_release);
  return *counter;
}

void RouteMetrics::answered(unsigned status, std::chrono::nanoseconds took) const {
  byStatus(status).add();
  duration_.observe(took);
}


const RouteMetrics& RouteMetrics::unmatched() {
  static const RouteMetrics instance("unmatched");
  return instance;
}

}  // namespace kv::http
