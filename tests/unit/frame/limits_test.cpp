// The default connection cap: what the descriptor limit leaves once the database pools, the event
// loops' own descriptors and kept embedding connections, and a margin have their room.
#include <gtest/gtest.h>

#include <sys/resource.h>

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

}  // namespace
}  // namespace kv::frame
