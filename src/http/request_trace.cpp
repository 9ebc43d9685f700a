/*
 * Gives a request its id and counts it in flight from construction to destruction; finish records
 * the answer in the route's metrics and, if enabled, the access log.
 */
#include "http/request_trace.hpp"

#include "base/log.hpp"
#include "http/request_id.hpp"
#include "http/route_metrics.hpp"
#include "http/server_metrics.hpp"

namespace kv::http {

RequestTrace::RequestTrace(Request& req, AccessLog log) : log_(log), start_(std::chrono::steady_clock::now()) {
  req.id = requestId(req.header("X-Request-Id"));
  ServerMetrics::get().inFlight.add(1);
}

RequestTrace::~RequestTrace() { ServerMetrics::get().inFlight.sub(1); }

void RequestTrace::finish(const Request& req, unsigned status, std::size_t bytes) {
  const auto took = std::chrono::steady_clock::now() - start_;
  (req.route ? *req.route : RouteMetrics::unmatched()).answered(status, took);
  // The metrics are updated before this check, so they count with the access log off too.
  if (log_ == AccessLog::off) return;
  logLine(accessLine({req.id, req.method, req.target, status, bytes, took, req.admittedKeyId}));
}

}  // namespace kv::http
