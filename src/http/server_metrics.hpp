#pragma once
// The server's own figures: connections open and requests in flight.
#include "metrics/registry.hpp"

namespace kv::http {

struct ServerMetrics {
  metrics::Gauge& connections;
  metrics::Gauge& inFlight;

  static ServerMetrics& get() {
    auto& r = metrics::registry();
    static ServerMetrics instance{
        r.gauge("korvane_http_connections_open", "Client connections open."),
        r.gauge("korvane_http_requests_in_flight", "Requests read and not yet answered."),
    };
    return instance;
  }
};

}  // namespace kv::http
