#pragma once
// GET /metrics: every counter of the process in the Prometheus text format.
#include <string>

#include "http/message.hpp"

namespace kv::frame {

// Answers GET and HEAD with the registry's text (other methods: a bare 405). Counts
// korvane_build_info with the version when built.
http::Handler handleMetrics(std::string version);

}  // namespace kv::frame
