#pragma once
// The settings of running the service, read once at start: the access log and the shutdown
// bound.
#include <chrono>

#include "base/error.hpp"
#include "http/request_trace.hpp"

namespace kv::frame {

struct OperationSettings {
  http::AccessLog accessLog = http::AccessLog::off;
  // How long a SIGTERM or SIGINT waits for the requests under way before the process exits.
  std::chrono::seconds shutdownTimeout{10};
};

// ACCESS_LOG: on for 1, true, yes or on (trimmed, any letter case), else off. SHUTDOWN_TIMEOUT:
// whole seconds, as the limits are written (base/settings.hpp), failing the same way.
Result<OperationSettings> readOperationSettings();

}  // namespace kv::frame
