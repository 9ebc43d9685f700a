// The pool against the real server: values of every kind both ways, cancellation that reaches
// the server, broken and terminated connections, the pool's size under concurrent load.
#include "pg/pool.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "pg/deadline.hpp"
#include "pg/errors.hpp"
#include "service_process.hpp"
#include "test_database.hpp"

namespace kv::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TestDatabase;

// Polls until the condition holds; false when the deadline passes first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30s) {
  // The condition is tried before the clock is looked at, so it runs at least once even with a
  // zero deadline, and one that holds on the last poll still counts. The steady clock keeps the
  // deadline apart from changes of the wall clock.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives each test an io_context run by four threads, while the test thread itself stays outside
// the loop and blocks on futures. The database is shared by the whole suite, so tables and rows
// one test leaves are there for the next; tests therefore use table names of their own or drop
// what may be left.
class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TestDatabase(3); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // The guard must exist before the threads start: run() returns as soon as a context has no work,
  // and no statement has been spawned yet. The threads start in the body, once every member they
  // could reach is built.
  PoolTest() : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~PoolTest() override {
    work_.reset();  // the threads end once drains of cancelled statements have finished too
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Pool> makePool(const std::string& params = "") {
    // The parameters are added to the test database's own URL. A failure is recorded with EXPECT
    // because ASSERT cannot be used in a function that returns a value; the caller then gets
    // nullptr.
    auto pool = Pool::create(params.empty() ? db_->url() : db_->withParams(params));
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? *pool : nullptr;
  }

  // Runs the operation on a strand of its own, as a request would, and waits for its result.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 20s) {
    // The context has four threads, so the strand is what keeps the handlers of one operation from
    // running at the same time. Call this from the test thread: it blocks, and a loop thread that
    // blocked here would be missing from the loop.
    return finish(asio::co_spawn(asio::make_strand(ioc_), std::move(op), asio::use_future), limit);
  }
  template <class T>
  T finish(std::future<T> f, std::chrono::seconds limit = 20s) {
    // Throwing turns a hang into a failed test. Giving up does not stop the operation, which stays
    // on the loop; a future made by use_future does not block when it is destroyed. An exception
    // that left the coroutine is rethrown by get().
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the operation did not finish");
    return f.get();
  }

  // Runs the operation on a strand of its own, cancels it once the backend `pid` runs a statement
  // for it, and gives its result; none when no statement started in time (the operation is
  // cancelled and waited for all the same).
  template <class T>
  std::optional<T> cancelWhileRunning(asio::awaitable<T> op, const std::string& pid) {
    // The operation and the emit below share this strand because a cancellation signal is not
    // thread-safe: emitting it from the test thread could race with the coroutine as it installs
    // its handler.
    auto strand = asio::make_strand(ioc_);
    asio::cancellation_signal signal;
    auto pending = asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Waiting for the backend to be active makes the cancellation hit a statement on the server
    // rather than the wait for a connection. It needs the pid of the one connection the operation
    // can get, hence the pools of size one in the callers.
    const bool started = eventually([&] { return activeStatements(pid) == 1; });
    // Emitted even when nothing started, because the operation is bound to a signal that lives in
    // this frame and has to end before the frame does.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    T result = finish(std::move(pending));
    if (!started) return std::nullopt;
    return result;
  }

  // The texts of the statements prepared on the pool's connection, in text order.
  std::vector<std::string> preparedStatements(Pool& pool) {
    // The view lists the statements of the asking session alone, so the answer is complete only
    // for a pool of one connection. This query is not made with Statement::prepared and does not
    // appear in its own result.
    const auto prepared = run(pool.query("SELECT statement FROM pg_prepared_statements ORDER BY statement"));
    EXPECT_TRUE(prepared) << prepared.error().message;
    std::vector<std::string> texts;
    if (prepared) {
      for (const Row r : *prepared) texts.push_back(r.text(0).value());
    }
    return texts;
  }

  // The number of backends of the given process id that are running a statement.
  int activeStatements(const std::string& pid) {
    // Gives 0 or 1, as a process id is unique. It is asked through db_ and not through the pool,
    // whose only connection may be the busy one. A session idle inside a transaction has another
    // state and is not counted.
    return std::stoi(db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'", {pid}));
  }

  static TestDatabase* db_;
  // The order of these members matters: work_ is built from ioc_, and on destruction the threads
  // and the guard go before the context they refer to.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TestDatabase* PoolTest::db_ = nullptr;

// A failed row gives "none" and a first column that does not read as an integer gives "-1",
// neither of which is the id of a backend.
std::string pidOf(const Result<Row>& row) { return row ? std::to_string(row->int64(0).value_or(-1)) : "none"; }

TEST_F(PoolTest, RoundTripsValuesOfEveryKind) {
  auto pool = makePool();
  // Microseconds since the Unix epoch, with a fraction that needs all six digits, so a conversion
  // that rounds to milliseconds would show.
  const Timestamp when{1714979289123456};
  const auto row = run(pool->queryRow(
      "SELECT $1::text, $2, $3, $4, $5, $6, $7, $8, $9, $10",
      {Param::text("héllo ✓"), Param::int64(std::numeric_limits<std::int64_t>::min()), Param::float8(0.1),
       Param::float8(std::numeric_limits<double>::quiet_NaN()), Param::float8(-std::numeric_limits<double>::infinity()),
       Param::boolean(true), Param::boolean(false), Param::timestamptz(when),
       Param::textArray(std::optional(std::vector<std::string>{"a", "b"})), Param::int64(std::numeric_limits<std::int64_t>::max())}));
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->columns(), 10);
  EXPECT_EQ(row->text(0).value(), "héllo ✓");
  EXPECT_EQ(row->int64(1).value(), std::numeric_limits<std::int64_t>::min());
  // Compared exactly on purpose: 0.1 has no finite binary form, so too few digits on the way would
  // bring back a neighbouring double.
  EXPECT_EQ(row->float8(2).value(), 0.1);
  // NaN is unequal to itself, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(row->float8(3).value()));
  EXPECT_EQ(row->float8(4).value(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(row->boolean(5).value());
  EXPECT_FALSE(row->boolean(6).value());
  EXPECT_EQ(row->timestamptz(7).value(), when);
  EXPECT_EQ(row->textArray(8).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row->int64(9).value(), std::numeric_limits<std::int64_t>::max());

  // Reading a column as the wrong kind, or past the end, gives an error value and leaves the row
  // usable. Columns count from 0, so with ten of them index 10 is the first one out of range.
  const auto mismatch = row->int64(0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "column 0: cannot read \"héllo ✓\" as int64");
  EXPECT_EQ(row->text(10).error().message, "column 10 out of range (10 columns)");
}

TEST_F(PoolTest, TextArraysKeepEveryAwkwardElement) {
  auto pool = makePool();
  // Elements that PostgreSQL's array text form would misread without quotes or escapes: an empty
  // element, the word NULL in either case, separators, braces, outer spaces, backslashes and
  // quotes.
  const std::vector<std::string> awkward = {"",  "NULL", "null", R"(say "hi")", R"(back\slash)", "a,b", "{braces}",
                                            " spaced ", "é", "\\", "\""};
  // SQL arrays count from 1, so ($1)[2] is awkward[1], the text NULL, and ($1)[1] is the empty
  // element. Asking the server as well as reading back catches an encoder and a decoder that are
  // wrong in the same way.
  const auto row = run(pool->queryRow("SELECT $1, array_length($1, 1), ($1)[2] = 'NULL', ($1)[1] = ''",
                                      {Param::textArray(std::span<const std::string>(awkward))}));
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->textArray(0).value(), awkward);
  EXPECT_EQ(row->int64(1).value(), static_cast<std::int64_t>(awkward.size()));
  EXPECT_TRUE(row->boolean(2).value());  // the server got text, not a NULL element
  EXPECT_TRUE(row->boolean(3).value());

  // A missing array and an empty one must stay apart: nullopt arrives as SQL NULL, an empty vector
  // as '{}'.
  const auto absent = run(pool->queryRow("SELECT $1::text[] IS NULL, $2::text[] = '{}'",
                                         {Param::textArray(std::nullopt),
                                          Param::textArray(std::optional(std::vector<std::string>()))}));
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_TRUE(absent->boolean(0).value());
  EXPECT_TRUE(absent->boolean(1).value());

  // A vector of strings has no place for a NULL element, so reading one is an error and not an
  // empty string. The message differs from that for an array that is NULL as a whole.
  const auto withNull = run(pool->queryRow("SELECT ARRAY['a', NULL]::text[], NULL::text[]"));
  ASSERT_TRUE(withNull) << withNull.error().message;
  EXPECT_EQ(withNull->textArray(0).error().message, "column 0: cannot read a NULL array element as text");
  EXPECT_EQ(withNull->textArray(1).error().message, "column 1: cannot read NULL as text array");
}

TEST_F(PoolTest, TimestampsCrossInAnySessionZone) {
  const Timestamp when{1714979289123456};  // 2024-05-06 07:08:09.123456 UTC
  struct Case {
    const char* zone;
    const char* serverText;
  };
  // The same instant as each session zone prints it: 07:08 UTC is 12:38 at +05:30 and 04:38 at
  // -02:30. The half-hour zones catch code that handles whole hours only, and Los Angeles falls on
  // the other side of UTC.
  const Case cases[] = {
      {"UTC", "2024-05-06 07:08:09.123456+00"},
      {"Asia/Kolkata", "2024-05-06 12:38:09.123456+05:30"},
      {"America/Los_Angeles", "2024-05-06 00:08:09.123456-07"},
      {"America/St_Johns", "2024-05-06 04:38:09.123456-02:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // Decoded, the option reads "-c TimeZone=" and the zone: %20 is the space and %3D the equals
    // sign, which would otherwise be taken as part of the URL's syntax. It is applied when a
    // session starts, so each zone needs a pool of its own.
    auto pool = makePool(std::string("options=-c%20TimeZone%3D") + c.zone);
    const auto row = run(pool->queryRow("SELECT $1::timestamptz, $1::timestamptz::text, NULL::timestamptz",
                                        {Param::timestamptz(when)}));
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->timestamptz(0).value(), when);
    EXPECT_EQ(row->text(1).value(), c.serverText);
    EXPECT_EQ(row->optionalTimestamptz(2).value(), std::nullopt);
    EXPECT_EQ(row->optionalTimestamptz(0).value(), when);
  }
}

TEST_F(PoolTest, JsonbArrivesAsRawText) {
  auto pool = makePool();
  const auto row = run(pool->queryRow("SELECT $1::jsonb, NULL::jsonb, 'null'::jsonb",
                                      {Param::text(R"({"b":1,"a":[1,"x\u00e9"],"c":{"d":null}})")}));
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->json(0).value(), R"({"a": [1, "xé"], "b": 1, "c": {"d": null}})");
  EXPECT_EQ(row->json(1).value(), "");
  // A JSON null is a value and reads as its four letters, unlike the SQL NULL in the column before
  // it.
  EXPECT_EQ(row->json(2).value(), "null");
}

TEST_F(PoolTest, NoRowsNullsAndServerErrorsAreToldApart) {
  auto pool = makePool();
  // No rows is an error for queryRow, which has to give a row, but an ordinary empty result for
  // query below. The error has a kind of its own, so callers can tell an absent row from a failing
  // server.
  const auto none = run(pool->queryRow("SELECT 1 WHERE $1", {Param::boolean(false)}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::no_rows));
  EXPECT_EQ(none.error().message, "no rows in result set");
  const auto empty = run(pool->query("SELECT 1 WHERE false"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  const auto nulls = run(pool->queryRow("SELECT NULL::text, $1::text IS NULL, NULL::bigint", {Param::null()}));
  ASSERT_TRUE(nulls) << nulls.error().message;
  // A NULL is reported by isNull and by the optional readers; the plain readers text and int64
  // refuse it rather than give an empty string or a zero.
  EXPECT_TRUE(nulls->isNull(0));
  EXPECT_EQ(nulls->text(0).error().message, "column 0: cannot read NULL as text");
  EXPECT_EQ(nulls->optionalText(0).value(), std::nullopt);
  EXPECT_TRUE(nulls->boolean(1).value());
  EXPECT_FALSE(nulls->int64(2));

  const auto bad = run(pool->exec("SELECT * FROM no_such_table"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::database));
  EXPECT_EQ(bad.error().sqlState, "42P01");
  EXPECT_TRUE(bad.error().hasSqlState("42P01"));
  EXPECT_TRUE(bad.error().message.starts_with("ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)"))
      << bad.error().message;
  // libpq ends its messages with a line break, which must not reach the error text.
  EXPECT_NE(bad.error().message.back(), '\n');

  // The length is given because a string built from the literal alone would end at the zero byte
  // and hold just "a". The error is of the plain kind and has no SQLSTATE, unlike one that the
  // server reports.
  const auto zero = run(pool->queryRow("SELECT $1::text", {Param::text(std::string("a\0b", 3))}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "parameter $1 contains a zero byte, which text cannot hold");
  EXPECT_TRUE(zero.error().sqlState.empty());
  EXPECT_TRUE(zero.error().is(ErrorKind::plain));

  const auto rows = run(pool->query("SELECT g, 'x' || g FROM generate_series(1, 3) g"));
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> seen;
  for (const Row r : *rows) seen.push_back(r.text(1).value());
  EXPECT_EQ(seen, (std::vector<std::string>{"x1", "x2", "x3"}));
}

TEST_F(PoolTest, PreparedStatementsAreReusedAndAFailedPrepareIsTriedAgain) {
  auto pool = makePool("pool_max_conns=2");
  // The database outlives a test, so the table is dropped here in case an earlier run in this
  // process left it. Without it the server cannot prepare kRead, which is the failure wanted
  // first.
  db_->exec("DROP TABLE IF EXISTS prepared_later");
  static constexpr auto kRead = Statement::prepared("SELECT n FROM prepared_later WHERE n = $1::int8");
  const auto missing = run(pool->queryRow(kRead, {Param::int64(1)}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("ERROR: relation \"prepared_later\" does not exist (SQLSTATE 42P01)"))
      << missing.error().message;

  db_->exec("CREATE TABLE prepared_later (n int8)");
  db_->exec("INSERT INTO prepared_later SELECT generate_series(1, 50)");
  static constexpr auto kEcho = Statement::prepared("SELECT $1::text || '!'");
  // All hundred statements are spawned before any is waited for, so they compete for two
  // connections and both statements get run on connections that may or may not have prepared them
  // yet.
  std::vector<std::future<Result<Row>>> futures;
  for (int i = 1; i <= 50; ++i) {
    futures.push_back(asio::co_spawn(asio::make_strand(ioc_), pool->queryRow(kRead, {Param::int64(i)}), asio::use_future));
    futures.push_back(
        asio::co_spawn(asio::make_strand(ioc_), pool->queryRow(kEcho, {Param::text(std::to_string(i))}), asio::use_future));
  }
  for (int i = 1; i <= 50; ++i) {
    // The futures were pushed in pairs: the read for i lies at 2 * (i - 1) and its echo one
    // further, so i = 3 has indexes 4 and 5. A result handed to the wrong caller would show as a
    // wrong number.
    const auto read = finish(std::move(futures[2 * (i - 1)]));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->int64(0).value(), i);
    const auto echo = finish(std::move(futures[2 * (i - 1) + 1]));
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(echo->text(0).value(), std::to_string(i) + "!");
  }

  // On one connection, where the catalog of its session shows it: the prepare that failed is
  // tried again, and each statement is prepared once however often it runs.
  auto one = makePool("pool_max_conns=1");
  // Dropped again so that the first prepare on this new connection fails as well; a pool that took
  // the failed attempt for done would then run a statement the session does not know.
  db_->exec("DROP TABLE prepared_later");
  ASSERT_FALSE(run(one->queryRow(kRead, {Param::int64(1)})));
  db_->exec("CREATE TABLE prepared_later (n int8)");
  db_->exec("INSERT INTO prepared_later SELECT generate_series(1, 3)");
  for (int i = 1; i <= 3; ++i) {
    const auto read = run(one->queryRow(kRead, {Param::int64(i)}));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->int64(0).value(), i);
    ASSERT_TRUE(run(one->queryRow(kEcho, {Param::text("x")})));
  }
  // One failed prepare and three runs of each leave exactly two entries. The order is that of the
  // texts, where "SELECT $1" comes before "SELECT n".
  EXPECT_EQ(preparedStatements(*one), (std::vector<std::string>{std::string(kEcho.text()), std::string(kRead.text())}));
}

TEST_F(PoolTest, VectorDistanceTakesAnUntypedLiteral) {
  auto pool = makePool();
  // RETURNING xmax <> 0 tells an update from an insert: a freshly inserted row has xmax 0, while
  // one that went through ON CONFLICT DO UPDATE carries the id of the transaction that locked it.
  const Statement insert =
      "INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::vector, now()) "
      "ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content RETURNING (xmax <> 0) AS updated";
  const char* ids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002"};
  const char* vectors[] = {"[1.00000000,0.00000000,0.00000000]", "[0.00000000,1.00000000,0.00000000]"};
  for (int i = 0; i < 2; ++i) {
    // Each id is written twice: the first pass inserts and gives false, the second meets the
    // conflict and gives true, which is the value of again.
    for (bool again : {false, true}) {
      const auto r = run(pool->queryRow(insert, {Param::text(ids[i]), Param::text(ids[0]), Param::int64(i),
                                                 Param::text("vec"), Param::text("content"),
                                                 Param::text(R"({"permissions":{"users":["u"]}})"),
                                                 Param::text(vectors[i])}));
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->boolean(0).value(), again);
    }
  }
  // $1 stands beside the operator without a cast, so the server must infer that it is a vector.
  // That works as long as the parameter is not declared to be of type text.
  const auto rows = run(pool->query(
      "SELECT id::text, embedding <=> $1 FROM kb_doc_chunks WHERE collection = $2 ORDER BY embedding <=> $1",
      {Param::text("[1,0,0]"), Param::text("vec")}));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text(0).value(), ids[0]);
  // The operator gives the cosine distance, 1 minus the cosine of the angle: 0 for the same
  // direction, and 1 for the second vector, which is at a right angle to the first.
  EXPECT_DOUBLE_EQ((*rows)[0].float8(1).value(), 0.0);
  EXPECT_EQ((*rows)[1].text(0).value(), ids[1]);
  EXPECT_DOUBLE_EQ((*rows)[1].float8(1).value(), 1.0);
}

TEST_F(PoolTest, CancelledStatementStopsOnTheServerAndItsConnectionIsReused) {
  // With one connection the pid read here is that of the backend which runs the later statements,
  // and an equal pid afterwards proves that the connection was kept.
  auto pool = makePool("pool_max_conns=1&application_name=kv_cancel");
  const std::string pid = pidOf(run(pool->queryRow("SELECT pg_backend_pid()")));

  // The sleep is longer than the 20 s that finish allows, so a cancellation that waited for the
  // statement to end by itself would fail the test.
  const auto cancelled = cancelWhileRunning(pool->exec("SELECT pg_sleep(30)"), pid);
  ASSERT_TRUE(cancelled) << "the statement never started";
  const auto& result = *cancelled;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::cancelled));
  EXPECT_EQ(result.error().message, "context canceled");
  EXPECT_TRUE(eventually([&] { return activeStatements(pid) == 0; })) << "pg_sleep still runs on the server";

  // The connection was drained, not dropped, and gives the next statement its own result.
  const auto next = run(pool->queryRow("SELECT pg_backend_pid(), 'fresh'"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(pidOf(next), pid);
  EXPECT_EQ(next->text(1).value(), "fresh");
}

TEST_F(PoolTest, DeadlineEndsStatementsAndWaitsForAConnection) {
  auto pool = makePool("pool_max_conns=1");
  const std::string pid = pidOf(run(pool->queryRow("SELECT pg_backend_pid()")));

  // A deadline ends the statement as a cancellation does and gives the same error kind; the
  // message is what tells the two apart.
  const auto timedOut = run(withDeadline(pool->exec("SELECT pg_sleep(30)"), 200ms));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(ErrorKind::cancelled));
  EXPECT_EQ(timedOut.error().message, "context deadline exceeded");
  EXPECT_TRUE(eventually([&] { return activeStatements(pid) == 0; })) << "pg_sleep still runs on the server";

  // While the only connection is busy, a statement waits for it, and its deadline ends the wait.
  auto strand = asio::make_strand(ioc_);
  asio::cancellation_signal signal;
  auto holder = asio::co_spawn(strand, pool->exec("SELECT pg_sleep(30)"),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The holder must have the connection before the next statement is sent, or that one could take
  // the connection and simply succeed.
  ASSERT_TRUE(eventually([&] { return activeStatements(pid) == 1; }));
  const auto waited = run(withDeadline(pool->queryRow("SELECT 1"), 100ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "context deadline exceeded");
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(finish(std::move(holder)).error().message, "context canceled");

  // Shows two things at once: a deadline that is not reached leaves the result alone, and the
  // connection still serves after a timed-out statement, a timed-out wait and a cancelled holder.
  const auto fast = run(withDeadline(pool->queryRow("SELECT 2"), 5s));
  ASSERT_TRUE(fast) << fast.error().message;
  EXPECT_EQ(fast->int64(0).value(), 2);
}

TEST_F(PoolTest, WaitForABusyPoolIsBoundedAndThePoolStaysUsable) {
  auto created = Pool::create(db_->withParams("pool_max_conns=1"), true, 1s);
  ASSERT_TRUE(created) << created.error().message;
  auto pool = *created;
  const std::string pid = pidOf(run(pool->queryRow("SELECT pg_backend_pid()")));
  auto strand = asio::make_strand(ioc_);
  asio::cancellation_signal signal;
  auto holder = asio::co_spawn(strand, pool->exec("SELECT pg_sleep(30)"),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return activeStatements(pid) == 1; }));

  // The wait lasts the pool's 1 s and ends while the connection is still busy, not when it frees.
  const auto started = std::chrono::steady_clock::now();
  const auto waited = run(pool->queryRow("SELECT 1"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "timeout waiting for a database connection");
  // The pool's own limit is not a cancellation: the caller neither went away nor set a deadline,
  // so the error must not be of that kind.
  EXPECT_FALSE(waited.error().is(ErrorKind::cancelled));
  EXPECT_GE(took, 1s);
  // The bound leaves room for a slow machine and is still far below the 30 s for which the holder
  // sleeps.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the wait lasted until the connection was free";

  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(finish(std::move(holder)).error().message, "context canceled");
  const auto after = run(pool->queryRow("SELECT pg_backend_pid()"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(pidOf(after), pid) << "the waiter that timed out must not have cost the pool its connection";
}

TEST_F(PoolTest, ConnectionWithAnOpenTransactionIsNotReused) {
  auto pool = makePool("pool_max_conns=1");
  const std::string pid = pidOf(run(pool->queryRow("SELECT pg_backend_pid()")));
  // The statement succeeds but leaves the session inside a transaction when the connection goes
  // back. Were it reused, the next caller's statements would join that transaction and be lost
  // with it. As the pool holds one connection, a different pid means that the old one was
  // replaced.
  ASSERT_TRUE(run(pool->exec("BEGIN")));
  const auto next = run(pool->queryRow("SELECT pg_backend_pid()"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(pidOf(next), pid);
  // Closed, so its transaction ends too.
  EXPECT_TRUE(eventually(
      [&] { return db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}) == "0"; }));
}

// A transaction's local settings hold for its own statements only; a failed step is rolled back
// and the connection serves the next statement.
TEST_F(PoolTest, TransactionKeepsLocalSettingsToItselfAndRollsBackOnFailure) {
  auto pool = makePool("pool_max_conns=1");
  const std::string pid = pidOf(run(pool->queryRow("SELECT pg_backend_pid()")));
  auto settingThen = [](std::string value) {
    std::vector<Pool::Step> steps;
    // The third argument of set_config makes the setting local to the transaction, so the second
    // step sees it and the end of the transaction removes it.
    steps.push_back({"SELECT set_config('work_mem', $1, true)", {Param::text(std::move(value))}});
    steps.push_back({"SELECT current_setting('work_mem'), pg_backend_pid()", {}});
    return steps;
  };
  const auto rows = run(pool->queryInTransaction(settingThen("7MB")));
  ASSERT_TRUE(rows) << rows.error().message;
  // Only the rows of the last step are given: one row, with the setting as the transaction saw it,
  // and nothing from the set_config step.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0).value(), "7MB");
  const auto after = run(pool->queryRow("SELECT current_setting('work_mem'), pg_backend_pid()"));
  ASSERT_TRUE(after) << after.error().message;
  // 4MB is PostgreSQL's default for work_mem, so this is the value from before the transaction.
  EXPECT_EQ(after->text(0).value(), "4MB");
  EXPECT_EQ(std::to_string(after->int64(1).value()), pid);  // the same connection, the setting gone

  db_->exec("CREATE TABLE tx_probe (v int)");
  std::vector<Pool::Step> failing;
  // The insert succeeds and the division by zero after it fails, so the count of 0 below can come
  // only from a rollback. It is read through db_, another session, which sees committed rows only.
  failing.push_back({"INSERT INTO tx_probe VALUES (1)", {}});
  failing.push_back({"SELECT 1 / $1::int", {Param::int64(0)}});
  const auto failed = run(pool->queryInTransaction(std::move(failing)));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("division by zero"), std::string::npos) << failed.error().message;
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM tx_probe"), "0");
  const auto reused = run(pool->queryRow("SELECT pg_backend_pid()"));
  EXPECT_EQ(pidOf(reused), pid);
  // Here the first step is the one that fails, as the value is no valid size. The connection has
  // to survive that too, as the pid on the next line shows.
  EXPECT_EQ(run(pool->queryInTransaction(settingThen("nonsense"))).error().message.substr(0, 6), "ERROR:");
  EXPECT_EQ(pidOf(run(pool->queryRow("SELECT pg_backend_pid()"))), pid);
}

// A transaction's statements go out together: one that a connection has not prepared yet is
// prepared in the same round trip, and is known to the connection only once the server has taken
// it, so that one skipped after an earlier failure is prepared the next time, and each is prepared
// once however the runs end.
TEST_F(PoolTest, TransactionPreparesItsStatementsOnceTheServerTookThem) {
  auto pool = makePool("pool_max_conns=1");
  static constexpr auto kPlus = Statement::prepared("SELECT $1::int8 + 1");
  static constexpr auto kTimes = Statement::prepared("SELECT $1::int8 * 2");
  auto steps = [](std::vector<std::pair<Statement, std::int64_t>> list) {
    std::vector<Pool::Step> out;
    for (auto& [sql, value] : list) out.push_back({sql, {Param::int64(value)}});
    return out;
  };
  // Not made with Statement::prepared, so it is not expected in the catalog at the end. With 0 as
  // its parameter it is the step that fails on demand.
  const Statement divide = "SELECT 1 / $1::int8";
  // The failure comes first, so the server skips what follows, the prepare of kPlus included. A
  // pool that noted kPlus as prepared when it was sent would fail in the next transaction.
  const auto skipped = run(pool->queryInTransaction(steps({{divide, 0}, {kPlus, 1}})));
  ASSERT_FALSE(skipped);
  EXPECT_NE(skipped.error().message.find("division by zero"), std::string::npos) << skipped.error().message;
  // kPlus stands twice in one transaction that also has to prepare it, and must be prepared for
  // the first use alone. The steps give 2 and 42, and the last one is what comes back.
  const auto twice = run(pool->queryInTransaction(steps({{kPlus, 1}, {kPlus, 41}})));
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ((*twice)[0].int64(0).value(), 42);
  // The other order: kTimes is taken by the server before the division fails. A rollback does not
  // undo a prepared statement, so the connection must remember it, and the run alone below must
  // not prepare it a second time.
  ASSERT_FALSE(run(pool->queryInTransaction(steps({{kTimes, 4}, {divide, 0}}))));
  const auto alone = run(pool->queryRow(kTimes, {Param::int64(21)}));
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(alone->int64(0).value(), 42);
  const auto again = run(pool->queryInTransaction(steps({{kTimes, 1}, {kPlus, 2}})));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)[0].int64(0).value(), 3);

  // Two entries after five runs, two of them failed. In text order "* 2" comes before "+ 1".
  EXPECT_EQ(preparedStatements(*pool), (std::vector<std::string>{std::string(kTimes.text()), std::string(kPlus.text())}));
}

// A transaction cancelled while its statements run: stopped on the server, rolled back, and its
// connection drained for the next statement, without the transaction's settings.
TEST_F(PoolTest, CancelledTransactionEndsOnTheServerAndItsConnectionIsReused) {
  auto pool = makePool("pool_max_conns=1");
  const std::string pid = pidOf(run(pool->queryRow("SELECT pg_backend_pid()")));
  db_->exec("CREATE TABLE cancelled_probe (v int)");
  // The cancellation arrives during the third step, when the setting and the insert have been
  // carried out but not committed. The step after the sleep makes sure that something is still
  // queued behind the statement being stopped.
  std::vector<Pool::Step> steps;
  steps.push_back({"SELECT set_config('work_mem', '7MB', true)", {}});
  steps.push_back({"INSERT INTO cancelled_probe VALUES (1)", {}});
  steps.push_back({"SELECT pg_sleep(30)", {}});
  steps.push_back({"SELECT 1", {}});

  const auto cancelled = cancelWhileRunning(pool->queryInTransaction(std::move(steps)), pid);
  ASSERT_TRUE(cancelled) << "the transaction never started";
  const auto& result = *cancelled;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context canceled");
  EXPECT_TRUE(eventually([&] { return activeStatements(pid) == 0; })) << "pg_sleep still runs on the server";

  const auto next = run(pool->queryRow("SELECT pg_backend_pid(), current_setting('work_mem')"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(pidOf(next), pid);
  EXPECT_EQ(next->text(1).value(), "4MB");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM cancelled_probe"), "0");
}

TEST_F(PoolTest, TerminatedConnectionIsReplaced) {
  auto pool = makePool("pool_max_conns=1");
  const std::string pid = pidOf(run(pool->queryRow("SELECT pg_backend_pid()")));
  db_->exec("SELECT pg_terminate_backend($1)", {pid});
  // Waits until the backend is really gone, so that the next statement surely finds a dead
  // connection in the pool. That statement must succeed on a new one without its caller seeing an
  // error.
  ASSERT_TRUE(eventually(
      [&] { return db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}) == "0"; }));
  const auto next = run(pool->queryRow("SELECT pg_backend_pid()"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(pidOf(next), pid);
}

// Shuts down this process's TCP socket whose local port is the one given, as a network that breaks
// off would end it; false when there is none.
bool cutLocalSocket(int localPort) {
  // Starts after the three standard streams. getsockname fails for numbers that are closed or no
  // sockets, and the family check skips Unix and IPv6 sockets. The port is stored in network byte
  // order, hence ntohs. The socket is shut down and not closed, because the descriptor still
  // belongs to the connection and its number could otherwise be given to another file.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == localPort) return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST_F(PoolTest, ASessionBrokenOffUnderAStatementIsAConnectionFailure) {
  // The server sends no error for a session cut on the way, so libpq's words carry no SQLSTATE.
  auto pool = makePool("pool_max_conns=1&application_name=kv_cut");
  // Spawned rather than passed to run(), since the test thread has to cut the socket while the
  // statement is under way.
  auto statement = asio::co_spawn(asio::make_strand(ioc_), pool->queryRow("SELECT pg_sleep(60)"), asio::use_future);
  std::string pid, port;
  // The port that the server sees as the client's is the local port of this process's socket,
  // which is how the right descriptor is found. The application name picks out this pool's session
  // from others in the shared database.
  ASSERT_TRUE(eventually([&] {
    const auto rows = db_->query(
        "SELECT pid::text, client_port::text FROM pg_stat_activity WHERE application_name = 'kv_cut' AND state = 'active'");
    if (rows.empty()) return false;
    pid = *rows[0][0];
    port = *rows[0][1];
    return true;
  }));
  ASSERT_TRUE(cutLocalSocket(std::stoi(port)));
  const auto cut = finish(std::move(statement));
  db_->exec("SELECT pg_terminate_backend($1)", {pid});  // it would sleep on
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrorKind::connection)) << cut.error().message;
  EXPECT_TRUE(cut.error().sqlState.empty());
  // The check has to recognise a failure by its kind here, as there is no SQLSTATE to go by.
  EXPECT_TRUE(isConnectionFailure(cut.error()));
}

TEST_F(PoolTest, ConcurrentStatementsNeverExceedTheMaximum) {
  auto pool = makePool("pool_max_conns=3&application_name=kv_concurrency");
  ASSERT_EQ(pool->maxConnections(), 3u);
  // Each row carries its backend and the number of the pool's sessions at that moment. The short
  // sleep keeps connections busy, so that the forty statements overlap and press the pool to its
  // limit.
  const Statement sql =
      "SELECT pg_backend_pid(), (SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
      "AND application_name = 'kv_concurrency'), pg_sleep(0.01)::text";
  std::vector<std::future<Result<Row>>> futures;
  for (int i = 0; i < 40; ++i) {
    futures.push_back(asio::co_spawn(asio::make_strand(ioc_), pool->queryRow(sql), asio::use_future));
  }
  std::set<std::int64_t> pids;
  std::int64_t most = 0;
  for (auto& f : futures) {
    const auto row = finish(std::move(f));
    ASSERT_TRUE(row) << row.error().message;
    pids.insert(row->int64(0).value());
    most = std::max(most, row->int64(1).value());
  }
  // The two bounds differ: at most three backends served over the whole run, so connections were
  // reused and not replaced, and at most three were open at any moment that was sampled.
  EXPECT_LE(pids.size(), 3u);
  EXPECT_LE(most, 3);
}

// Event loops of one thread each, as the service runs them.
struct SingleThreadLoops {
  explicit SingleThreadLoops(int n) {
    for (int i = 0; i < n; ++i) {
      // Held by pointer so that a context, which cannot be moved, keeps its address as the vector
      // grows; the guard and the thread refer to it. The guard is added before the thread starts,
      // or run() could return at once for want of work.
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*loops.back()));
      threads.emplace_back([loop = loops.back().get()] { loop->run(); });
    }
  }
  ~SingleThreadLoops() {
    // Dropping the guards lets each run() return once its remaining work is done. The threads are
    // joined before the contexts are destroyed, so no loop is freed while it runs.
    work.clear();
    for (auto& t : threads) t.join();
  }
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

TEST_F(PoolTest, ConnectionsMoveBetweenTheLoopsOfTheirCallers) {
  SingleThreadLoops loops(4);  // outlives the pool, whose connections watch sockets on these loops
  auto pool = makePool("pool_max_conns=2");
  // Large parameters make the sends wait for writability on the loop a connection has moved to.
  const std::string large(2 << 20, 'x');
  std::vector<std::future<Result<Row>>> futures;
  for (int i = 0; i < 200; ++i) {
    auto& loop = *loops.loops[i % 4];
    // Calls go round the four loops, so the two connections keep passing between threads. Every
    // tenth call sends the large text: i = 10 goes to loop 2 with it, i = 11 to loop 3 with a
    // number. No strand is needed, as each loop has a single thread.
    futures.push_back(i % 10 == 0 ? asio::co_spawn(loop, pool->queryRow("SELECT length($1)::int8", {Param::text(large)}),
                                                   asio::use_future)
                                  : asio::co_spawn(loop, pool->queryRow("SELECT $1::int8", {Param::int64(i)}),
                                                   asio::use_future));
  }
  for (int i = 0; i < 200; ++i) {
    const auto row = finish(std::move(futures[i]));
    ASSERT_TRUE(row) << row.error().message;
    // A large call gives the length of its text, 2 << 20 or 2097152; the others give back their
    // own i, which shows that no result went to another caller.
    EXPECT_EQ(row->int64(0).value(), i % 10 == 0 ? static_cast<std::int64_t>(large.size()) : i);
  }

  // A statement cancelled on one loop leaves its connection to be drained there; the next caller,
  // on another loop, gets it clean.
  auto single = makePool("pool_max_conns=1");
  // The deadline passes long before the sleep would end, so the connection is given up in the
  // middle of a statement, on loop 0. The 7 read on loop 1 shows that nothing of the sleep's
  // result is left on it.
  const auto slept = finish(asio::co_spawn(*loops.loops[0], withDeadline(single->exec("SELECT pg_sleep(10)"), 50ms),
                                           asio::use_future));
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message, "context deadline exceeded");
  const auto after = finish(asio::co_spawn(*loops.loops[1], single->queryRow("SELECT 7::int8"), asio::use_future));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->int64(0).value(), 7);
}

TEST_F(PoolTest, LargeParametersAndResultsFlowBothWays) {
  auto pool = makePool();
  std::string big(8 << 20, 'x');
  // One odd letter far into the text shows that the content arrived in place, not just its length.
  // Index 12345 is position 12346 for SQL, which counts from 1.
  big[12345] = 'y';
  const auto sent = run(pool->queryRow("SELECT length($1), position('y' in $1)", {Param::text(big)}));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->int64(0).value(), 8 << 20);
  EXPECT_EQ(sent->int64(1).value(), 12346);

  // About 5 MB of rows, more than one read of a socket brings. The last row is checked in full
  // because a result cut short would be wrong there.
  const auto rows = run(pool->query("SELECT g, repeat('z', 1000) FROM generate_series(1, 5000) g"));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 5000u);
  EXPECT_EQ((*rows)[4999].int64(0).value(), 5000);
  EXPECT_EQ((*rows)[4999].text(1).value(), std::string(1000, 'z'));
}

TEST_F(PoolTest, NoticesStayOffStandardError) {
  auto pool = makePool();
  ::testing::internal::CaptureStderr();
  // libpq prints notices to standard error unless a connection is given a handler of its own, so
  // an empty capture shows that one is in place.
  const auto done = run(pool->exec("DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$"));
  // The capture is ended before the first ASSERT, so that a failure there cannot leave standard
  // error redirected for later tests.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(printed, "");
}

TEST_F(PoolTest, ConnectsOverTheUnixSocketToo) {
  const auto dirs = db_->scalar("SELECT current_setting('unix_socket_directories')");
  // The setting may list several directories separated by commas, and the first is taken. With a
  // single one find gives npos, and substr then returns the whole text.
  const std::string dir = dirs.substr(0, dirs.find(','));
  auto pool = Pool::create("host='" + dir + "' port=" + db_->scalar("SELECT current_setting('port')") +
                           " user=" + db_->scalar("SELECT current_user") + " dbname=" + db_->name() +
                           " pool_max_conns=2");
  ASSERT_TRUE(pool) << pool.error().message;
  const auto row = run((*pool)->queryRow("SELECT inet_client_addr() IS NULL"));  // no address over a unix socket
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_TRUE(row->boolean(0).value());
}

TEST_F(PoolTest, ServerThatIsDownGivesAnError) {
  const int port = test::freePort();
  auto pool = Pool::create("postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres?sslmode=disable");
  // Creating the pool succeeds although nothing listens on the port: a server that is down shows
  // at the first use, here the ping.
  ASSERT_TRUE(pool) << pool.error().message;
  const auto pinged = run((*pool)->ping(), 10s);
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(pinged.error().is(ErrorKind::connection));
  EXPECT_NE(pinged.error().message.find("Connection refused"), std::string::npos) << pinged.error().message;
}

TEST_F(PoolTest, ServerThatNeverAnswersTimesOutWithConnectTimeout) {
  // A listening socket that is never accepted: the connection opens, the login gets no answer.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind; getsockname reads it back for the
  // connection string below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // The timeout of 2 s is well inside the 20 s that run() allows, so a pool that ignored it would
  // fail the test. The socket is closed only after the ping, since closing it earlier would end
  // the attempt with another error.
  auto pool = Pool::create("postgres://postgres@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                           "/postgres?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(pool) << pool.error().message;
  const auto pinged = run((*pool)->ping());
  ::close(silent);
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().message, "timeout expired");
  EXPECT_TRUE(pinged.error().is(ErrorKind::connection));
}

TEST_F(PoolTest, PingCloseAndBadStrings) {
  auto pool = makePool();
  EXPECT_TRUE(run(pool->ping()));
  // After close the pool object still exists and answers, with an error, instead of opening a new
  // connection.
  run(pool->close());
  const auto after = run(pool->exec("SELECT 1"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "closed pool");

  // Without a URL scheme the text is read as key=value pairs, and "not" is taken for a key that
  // lacks its value. Such a string is refused at creation, unlike a server that cannot be reached.
  const auto bad = Pool::create("not a connection string");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing \"=\" after \"not\" in connection info string");
}

}  // namespace
}  // namespace kv::pg
