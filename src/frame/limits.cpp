#include "frame/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "base/settings.hpp"
#include "db/database_settings.hpp"
#include "http/connection_cache_limits.hpp"
#include "pg/pool_settings.hpp"

namespace kv::frame {

namespace {

// The most connections of the pool for the connection string; none when there is no string. A
// string the pool cannot read counts as none: the start-up ends on it anyway.
std::size_t poolConnections(const std::string& url) {
  if (url.empty()) return 0;
  const auto settings = pg::parsePoolSettings(url);
  return settings ? settings->maxConns : 0;
}

// The database connections the pools of DATABASE_URL and DATABASE_READ_URL may open at most.
std::size_t databaseConnections() {
  const auto settings = db::readDatabaseSettings();
  if (!settings) return 0;
  return poolConnections(settings->url) + poolConnections(settings->readUrl);
}

}  // namespace

std::size_t defaultMaxConnections(std::size_t descriptorLimit, std::size_t loops, std::size_t databaseConnections) {
  // Each event loop holds its epoll, wake-up and timer descriptors and keeps up to
  // kMaxIdlePerOrigin embedding connections; the margin is for files, the listener, the log, the
  // cancellation thread's connections and connections on their way to being closed.
  constexpr std::size_t kLoopDescriptors = 3, kMargin = 64, kFewest = 16;
  const std::size_t reserved = databaseConnections + loops * (kLoopDescriptors + http::kMaxIdlePerOrigin) + kMargin;
  return descriptorLimit > reserved + kFewest ? descriptorLimit - reserved : kFewest;
}

Result<Limits> readLimits() {
  Limits limits;
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    limits.server.connections = defaultMaxConnections(static_cast<std::size_t>(descriptors.rlim_cur),
                                                      std::max(1u, std::thread::hardware_concurrency()),
                                                      databaseConnections());
  }
  for (auto r : {readPositive("MAX_BODY_BYTES", limits.server.bodyBytes),
                 readPositive("BODY_TIMEOUT", limits.server.bodyTime),
                 readPositive("HEADER_TIMEOUT", limits.server.headerTime),
                 readPositive("IDLE_TIMEOUT", limits.server.idleTime),
                 readPositive("MAX_CONNECTIONS", limits.server.connections),
                 readPositive("MAX_PENDING_HEADER_BYTES", limits.server.pendingHeaderBytes),
                 readPositive("DATABASE_POOL_WAIT", limits.poolWait),
                 readPositive("MAX_CHUNKS", limits.maxChunks),
                 readPositive("KEY_POOL_SHARE", limits.keyPoolShare),
                 readPositive("KEY_RATE_LIMIT", limits.keyRatePerSecond),
                 readPositive("KEY_MAX_CONCURRENCY", limits.keyMaxConcurrency)}) {
    if (!r) return fail(std::move(r.error()));
  }
  if (limits.keyPoolShare > 100) {
    return fail("KEY_POOL_SHARE must be at most 100, got \"" + std::to_string(limits.keyPoolShare) + "\"");
  }
  return limits;
}

}  // namespace kv::frame
