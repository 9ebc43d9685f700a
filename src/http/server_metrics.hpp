#pragma once
// The server's own figures: connections open, requests in flight, and the bytes of header blocks
// still incomplete with the connections shed for them.
#include "metrics/registry.hpp"

namespace kv::http {

struct ServerMetrics {
  metrics::Gauge& connections;
  metrics::Gauge& inFlight;
  metrics::Gauge& pendingHeaderBytes;
  metrics::Counter& headerSheds;

  static ServerMetrics& get() {
    auto& r = metrics::registry();
    static ServerMetrics instance{
        r.gauge("korvane_http_connections_open", "Client connections open."),
        r.gauge("korvane_http_requests_in_flight", "Requests read and not yet answered."),
        r.gauge("korvane_http_header_bytes_pending", "Bytes held for request header blocks not yet complete."),
        r.counter("korvane_http_header_sheds_total",
                  "Connections closed because the incomplete header blocks together passed MAX_PENDING_HEADER_BYTES."),
    };
    return instance;
  }
};

}  // namespace kv::http
