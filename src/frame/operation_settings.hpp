#pragma once
// The settings of running the service, read once at start: the access log and the shutdown
// bound.
#include <chrono>
#include <optional>
#include <string_view>

#include "http/request_trace.hpp"

namespace kv::frame {

inline constexpr std::chrono::milliseconds kDefaultShutdownTimeout{10000};

struct OperationSettings {
  http::AccessLog accessLog = http::AccessLog::off;
  // How long a SIGTERM or SIGINT waits for the requests under way before the process exits.
  std::chrono::milliseconds shutdownTimeout = kDefaultShutdownTimeout;
};

// ACCESS_LOG: on for 1, true, yes or on (trimmed, any letter case), else off. SHUTDOWN_TIMEOUT:
// see parseDuration; unset means the default, an unusable value the default with a warning line.
OperationSettings readOperationSettings();

// A duration: a non-negative decimal number of seconds, or one followed by "ms", "s" or "m"
// ("2.5", "500ms", "10s", "1m"); none for anything else.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace kv::frame
