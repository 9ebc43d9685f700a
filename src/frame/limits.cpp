#include "frame/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "frame/settings.hpp"

namespace kv::frame {

namespace {

// The descriptor limit less two default-sized database pools (primary and standby), as many kept
// embedding connections, and a margin for files, the listener and the log; at least 16.
std::size_t defaultConnections() {
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return 1000;
  const std::size_t pool = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  const std::size_t reserved = 3 * pool + 64;
  const auto limit = static_cast<std::size_t>(descriptors.rlim_cur);
  return limit > reserved + 16 ? limit - reserved : 16;
}

}  // namespace

Result<Limits> readLimits() {
  Limits limits;
  limits.server.connections = defaultConnections();
  for (auto r : {readPositive("MAX_BODY_BYTES", limits.server.bodyBytes),
                 readPositive("BODY_TIMEOUT", limits.server.bodyTime),
                 readPositive("HEADER_TIMEOUT", limits.server.headerTime),
                 readPositive("IDLE_TIMEOUT", limits.server.idleTime),
                 readPositive("MAX_CONNECTIONS", limits.server.connections),
                 readPositive("DATABASE_POOL_WAIT", limits.poolWait),
                 readPositive("MAX_CHUNKS", limits.maxChunks)}) {
    if (!r) return fail(std::move(r.error()));
  }
  return limits;
}

}  // namespace kv::frame
