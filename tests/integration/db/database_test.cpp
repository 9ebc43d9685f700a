// db::Database's routing against real servers, with a second database of the test server
// standing in for the standby: there a function can fail the way a standby fails (SQLSTATE 40001,
// a conflict with replay), which replication itself does only by chance. The routing with a real
// standby is in tests/scale.
#include "db/database.hpp"

#include <gtest/gtest.h>

#include "db/session.hpp"

#include "pg/pool.hpp"
#include "service_process.hpp"
#include "test_database.hpp"
#include "test_loop.hpp"

namespace kv::db {
namespace {

namespace asio = boost::asio;

constexpr auto kWhere = pg::Statement("SELECT answer()").reading();

// Opens a transaction on the pool and keeps it in held, holding one of the pool's connections.
asio::awaitable<Result<void>> holdConnection(pg::Pool& pool, std::optional<pg::Transaction>& held) {
  auto transaction = co_await pool.begin();
  if (!transaction) co_return fail(transaction.error());
  held.emplace(std::move(*transaction));
  co_return Result<void>();
}

class DatabaseRouting : public ::testing::Test, protected test::TestLoop {
 protected:
  DatabaseRouting() {
    primary_.exec("CREATE FUNCTION answer() RETURNS text LANGUAGE sql AS $$ SELECT 'primary' $$");
    primary_.exec("CREATE FUNCTION primary_only() RETURNS text LANGUAGE sql AS $$ SELECT 'primary' $$");
    standby_.exec(
        "CREATE FUNCTION answer() RETURNS text LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
        "'canceling statement due to conflict with recovery' USING ERRCODE = '40001'; END $$");
  }

  Database database(const std::string& standbyUrl) {
    return Database(pg::Pool::create(primary_.url()).value(), pg::Pool::create(standbyUrl).value(), kDefaultReadWait);
  }

  // The first column of the first row, or "failed: message".
  std::string first(Session& session, pg::Statement sql) {
    auto rows = run(session.query(sql));
    if (!rows) return "failed: " + rows.error().message;
    return (*rows)[0].text(0).value_or("unreadable");
  }

  test::TestDatabase primary_;
  test::TestDatabase standby_;
};

TEST_F(DatabaseRouting, AReadCancelledByReplayRunsOnceMoreOnThePrimary) {
  Database db = database(standby_.url());
  Session session(db);
  EXPECT_EQ(first(session, kWhere), "primary");
  run(db.close());
}

TEST_F(DatabaseRouting, OtherFailuresOfTheStandbyReachTheCaller) {
  Database db = database(standby_.url());
  Session session(db);
  auto rows = run(session.query(pg::Statement("SELECT primary_only()").reading()));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().sqlState, "42883");  // undefined function: the standby's answer, not retried
  run(db.close());
}

TEST_F(DatabaseRouting, AFailureWithoutSqlStateThatIsNoOutageIsNotRetriedOnThePrimary) {
  // The standby's pool has one connection, held here: a read waits for it until the pool gives up,
  // a failure of the service's own that no other server would mend.
  auto standby = pg::Pool::create(standby_.withParams("pool_max_conns=1"), true, std::chrono::seconds(1)).value();
  Database db(pg::Pool::create(primary_.url()).value(), standby, kDefaultReadWait);
  std::optional<pg::Transaction> held;
  const auto holding = run(holdConnection(*standby, held));
  ASSERT_TRUE(holding) << holding.error().message;
  Session session(db);
  ::testing::internal::CaptureStderr();
  auto rows = run(session.query(pg::Statement("SELECT 'read'").reading()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(rows) << "answered, by the primary";
  EXPECT_EQ(rows.error().message, "timeout waiting for a database connection");
  EXPECT_EQ(log, "") << "taken for an outage";
  run(held->rollback());
  Session next(db);
  EXPECT_EQ(first(next, pg::Statement("SELECT current_database()").reading()), standby_.name())
      << "the standby was left as if it were down";
  run(db.close());
}

TEST_F(DatabaseRouting, AnUnreachableStandbyLeavesReadsToThePrimaryAndIsLoggedOnce) {
  Database db = database("postgres://postgres@127.0.0.1:" + std::to_string(test::freePort()) + "/x?sslmode=disable");
  Session session(db);
  ::testing::internal::CaptureStderr();
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(first(session, pg::Statement("SELECT primary_only()").reading()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answers, (std::vector<std::string>{"primary", "primary", "primary"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" read database unreachable, reading from the primary: "), std::string::npos) << log;
  run(db.close());
}

TEST_F(DatabaseRouting, WritesRunOnThePrimaryAndMarkTheirSession) {
  Database db = database(standby_.url());
  Session writer(db);
  EXPECT_EQ(first(writer, "SELECT primary_only()"), "primary");  // not marked reading: a write
  EXPECT_TRUE(writer.wrote());

  Session reader(db);
  EXPECT_EQ(first(reader, kWhere), "primary");
  EXPECT_FALSE(reader.wrote());
  run(db.close());
}

TEST_F(DatabaseRouting, ATokenTheReadDatabaseCannotConfirmIsReadOnThePrimary) {
  // The stand-in is no standby: it has no replay position, so no token can be confirmed there.
  primary_.exec("CREATE FUNCTION primary_only_read() RETURNS text LANGUAGE sql AS $$ SELECT 'primary' $$");
  standby_.exec("CREATE FUNCTION primary_only_read() RETURNS text LANGUAGE sql AS $$ SELECT 'standby' $$");
  Database db = database(standby_.url());
  Session tokened(db, pg::WalPosition{1});
  EXPECT_EQ(first(tokened, pg::Statement("SELECT primary_only_read()").reading()), "primary");
  Session untokened(db);
  EXPECT_EQ(first(untokened, pg::Statement("SELECT primary_only_read()").reading()), "standby");
  run(db.close());
}

}  // namespace
}  // namespace kv::db
