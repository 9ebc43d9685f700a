/*
 * Checks how a connection string is split into the part passed on to libpq, the pool size and the
 * connect timeout. Each table row goes through parsePoolSettings, and the result is either
 * settings or an error whose message is compared. The pool size is a setting of the pool and is
 * cut out, while all other text has to survive unchanged.
 */
#include "pg/pool_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kv::pg {
namespace {

// One separator has to leave with the parameter, or the rest would no longer parse. In a URL,
// "?pool_max_conns=8&sslmode=disable" keeps its "?" and loses the "&", a last parameter takes the
// "&" before it, and an only parameter takes the "?". In the key=value form the space after the
// setting goes and the one before stays, hence "host=h " with a trailing space.
TEST(PoolSettings, CutsPoolMaxConnsOutOfTheString) {
  struct Case {
    const char* name;
    const char* input;
    const char* conninfo;
    std::size_t maxConns;
  };
  const Case cases[] = {
      {"URL, first parameter", "postgres://u@h:5432/db?pool_max_conns=8&sslmode=disable",
       "postgres://u@h:5432/db?sslmode=disable", 8},
      {"URL, last parameter", "postgresql://h/db?sslmode=disable&pool_max_conns=3", "postgresql://h/db?sslmode=disable",
       3},
      {"URL, middle parameter", "postgres://h/db?connect_timeout=1&pool_max_conns=2&application_name=x",
       "postgres://h/db?connect_timeout=1&application_name=x", 2},
      {"URL, only parameter", "postgres://h/db?pool_max_conns=5", "postgres://h/db", 5},
      {"URL, repeated: the last counts", "postgres://h/db?pool_max_conns=5&pool_max_conns=6", "postgres://h/db", 6},
      {"key=value", "host=h pool_max_conns=7 dbname=db", "host=h dbname=db", 7},
      {"key=value, spaces around =", "host=h pool_max_conns = 7", "host=h ", 7},
      {"key=value, quoted", "pool_max_conns='9' host=h", "host=h", 9},
      {"key=value, quoted values elsewhere stay", "password='a pool_max_conns=1' pool_max_conns=2",
       "password='a pool_max_conns=1' ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = parsePoolSettings(c.input);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->conninfo, c.conninfo);
    EXPECT_EQ(s->maxConns, c.maxConns);
  }
}

TEST(PoolSettings, LeavesOtherStringsAsWrittenWithTheDefaultSize) {
  // hardware_concurrency may return 0 when the count is unknown, so 4 is the floor: 2 cores give
  // 4, 16 cores give 16.
  const std::size_t expected = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  // Odd spacing, an empty string and a trailing newline are included because the string must come
  // back byte for byte, not trimmed or rebuilt.
  for (const char* input : {"postgres://u@h:5432/db?sslmode=disable", "postgres://h/db", "host=h dbname=db",
                            "  host=h  ", "", "postgres://h/db?sslmode=disable\n"}) {
    SCOPED_TRACE(input);
    const auto s = parsePoolSettings(input);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->conninfo, input);
    EXPECT_EQ(s->maxConns, expected);
  }
}

TEST(PoolSettings, ReadsConnectTimeoutTheWayLibpqDoes) {
  struct Case {
    const char* input;
    long seconds;
  };
  // A timeout of 1 is raised to 2, while a missing, zero or negative one gives 0. Text that is no
  // number also gives 0 and is not a parse error here.
  const Case cases[] = {
      {"postgres://h/db", 0},
      {"postgres://h/db?connect_timeout=10", 10},
      {"host=h connect_timeout=1", 2},
      {"host=h connect_timeout=0", 0},
      {"host=h connect_timeout=-5", 0},
      {"host=h connect_timeout=soon", 0},  // libpq reports it when connecting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto s = parsePoolSettings(c.input);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->connectTimeout.count(), c.seconds);
  }
}

TEST(PoolSettings, RefusesWhatLibpqRefusesAndBadSizes) {
  struct Case {
    const char* input;
    const char* message;
  };
  // A leading space stops the second input from being taken as a URL, so it is read as key=value
  // and the whole address becomes a keyword without "=". The pool size errors quote the value as
  // written, and zero is refused just as negative numbers are.
  const Case cases[] = {
      {"not a connection string", "missing \"=\" after \"not\" in connection info string"},
      {" postgres://h/db", "missing \"=\" after \"postgres://h/db\" in connection info string"},
      {"postgres://h/db?nosuch=1", "invalid URI query parameter: \"nosuch\""},
      {"host='unterminated", "unterminated quoted string in connection info string"},
      {"postgres://h/db?pool_max_conns=0", "cannot parse pool_max_conns: \"0\" is not a positive integer"},
      {"postgres://h/db?pool_max_conns=x", "cannot parse pool_max_conns: \"x\" is not a positive integer"},
      {"pool_max_conns=-1", "cannot parse pool_max_conns: \"-1\" is not a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto s = parsePoolSettings(c.input);
    ASSERT_FALSE(s);
    // The whole message is compared, so a line break left at the end of libpq's text would fail
    // the test.
    EXPECT_EQ(s.error().message, c.message);
  }
}

}  // namespace
}  // namespace kv::pg
