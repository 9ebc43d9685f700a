// The default connection cap: what the descriptor limit leaves once the database pools, the event
// loops' own descriptors and kept embedding connections, and a margin have their room.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "frame/limits.hpp"

namespace kv::frame {
namespace {

TEST(DefaultMaxConnections, LeavesRoomForDatabaseEmbeddingAndLoops) {
  struct Case {
    const char* name;
    std::size_t descriptors, loops, database, expected;
  } cases[] = {
      // 1024 - (15 + 15 x (3 + 8) + 64)
      {"1024 descriptors, 15 loops, a pool of 15", 1024, 15, 15, 780},
      {"a larger pool takes its room", 1024, 15, 200, 595},
      {"a standby's pool as well", 1024, 15, 200 + 100, 495},
      {"one loop, no database", 1024, 1, 0, 949},
      {"a pool beyond the limit leaves the fewest", 1024, 15, 5000, 16},
      {"a small limit leaves the fewest", 100, 4, 4, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(defaultMaxConnections(c.descriptors, c.loops, c.database), c.expected);
  }
}

// The pools' sizes come from the connection strings as the pools themselves read them.
TEST(ReadLimits, DefaultCapLeavesRoomForPoolMaxConns) {
  rlimit descriptors{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  const std::size_t loops = std::max(1u, std::thread::hardware_concurrency());
  ::setenv("DATABASE_URL", "postgres://u@127.0.0.1:1/db?pool_max_conns=300", 1);
  ::setenv("DATABASE_READ_URL", "host=127.0.0.1 port=2 pool_max_conns=50", 1);
  const auto both = readLimits();
  ::unsetenv("DATABASE_READ_URL");
  const auto primary = readLimits();
  ::unsetenv("DATABASE_URL");
  const auto none = readLimits();
  ASSERT_TRUE(both && primary && none);
  const auto limit = static_cast<std::size_t>(descriptors.rlim_cur);
  EXPECT_EQ(both->server.connections, defaultMaxConnections(limit, loops, 350));
  EXPECT_EQ(primary->server.connections, defaultMaxConnections(limit, loops, 300));
  EXPECT_EQ(none->server.connections, defaultMaxConnections(limit, loops, 0));
}

// A duration past what the steady clock can hold ahead is taken as a century, not wrapped into
// the past (which closed every connection at once).
TEST(ReadLimits, DurationsBeyondACenturyAreACentury) {
  ::setenv("HEADER_TIMEOUT", "9223372036854775807", 1);
  ::setenv("IDLE_TIMEOUT", "3155760000", 1);
  ::setenv("BODY_TIMEOUT", "10000000000", 1);
  const auto limits = readLimits();
  ::unsetenv("HEADER_TIMEOUT");
  ::unsetenv("IDLE_TIMEOUT");
  ::unsetenv("BODY_TIMEOUT");
  ASSERT_TRUE(limits) << limits.error().message;
  const auto century = std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(limits->server.headerTime, century);
  EXPECT_EQ(limits->server.idleTime, century);
  EXPECT_EQ(limits->server.bodyTime, century);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GT(now + limits->server.headerTime, now);
}

}  // namespace
}  // namespace kv::frame
