#pragma once
// What the server notes about one request, from its header block to its answer: the request id,
// the in-flight figure, then the route's counters and (with the access log on) the access line.
#include <chrono>
#include <cstddef>

#include "http/access_log.hpp"
#include "http/message.hpp"

namespace kv::http {

enum class AccessLog { off, on };

class RequestTrace {
 public:
  // Once the header block is read: gives req its id (X-Request-Id kept when usable) and counts
  // it in flight until the trace ends.
  RequestTrace(Request& req, AccessLog log);
  ~RequestTrace();
  RequestTrace(const RequestTrace&) = delete;
  RequestTrace& operator=(const RequestTrace&) = delete;

  // The request is over with this status and this many body bytes sent: counted under its route
  // (req.route, else "unmatched") and logged.
  void finish(const Request& req, unsigned status, std::size_t bytes);

 private:
  AccessLog log_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kv::http
