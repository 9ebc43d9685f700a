// What an operator sees: /metrics (access, the text that promtool accepts, values that move, no
// secret in it) and /ready with the database up, refusing connections, and back.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "json/codec.hpp"
#include "service_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// These tests start the service as a separate process and judge it from outside, by HTTP answers,
// scraped metrics text and log output. The counter tests scrape once before their traffic and once
// after it, and compare the difference, so requests made during start-up do not disturb them. The
// same admin key configures the service, authorises scrapes and key creation, and is then searched
// for in the metrics and the log, where it must not appear.
constexpr const char* kAdminKey = "admin-secret-for-metrics";

// The value of the series written exactly as `series` (name and labels), or -1 when absent.
double valueOf(const std::string& text, const std::string& series) {
  // The leading newline ties the match to the start of a line, and the trailing space ends the
  // name, so a longer name sharing this prefix is not taken for it. The text gets a newline in
  // front too, or a series on its first line would be missed.
  const std::string head = "\n" + series + " ";
  const auto at = ("\n" + text).find(head);
  // Callers that need a baseline wrap this in max(0.0, ...), because a labelled counter may be
  // absent until its first event.
  if (at == std::string::npos) return -1;
  // The position belongs to the copy with one extra character in front, hence the minus one. For
  // the text "a 5" and the series "a", the head has 3 characters and is found at 0, so the number
  // starts at index 2. stod stops at the line's end.
  return std::stod(text.substr(at + head.size() - 1));
}

// promtool's findings on the text; empty when it accepts it.
std::string promtoolFindings(const std::string& text) {
  // A writable array, since mkstemp replaces the X characters in place and the finished name is
  // used below.
  char path[] = "/tmp/kv-metrics-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The temporary stream is flushed and closed at the end of this statement, so the whole text is
  // on disk before promtool reads it.
  std::ofstream(path) << text;
  ::close(fd);
  // The echoed exit status becomes the last line of the output, with promtool's error stream
  // merged in before it.
  FILE* out = popen(("promtool check metrics < " + std::string(path) + " 2>&1; echo \"exit $?\"").c_str(), "r");
  std::string findings;
  char buf[512];
  while (out && fgets(buf, sizeof buf, out)) findings += buf;
  if (out) pclose(out);
  std::remove(path);
  // Acceptance means that the status line is the entire output. A lint remark printed with status
  // 0 is therefore still returned as a finding.
  return findings == "exit 0\n" ? "" : findings;
}

// Runs one statement on the server's maintenance database (not the test's own, which a statement
// there cannot lock out) and gives the first column of its first row, if any.
std::string onServer(const std::string& sql) {
  PGconn* conn = PQconnectdb(std::getenv("KV_TEST_DATABASE_URL"));
  PGresult* result = PQexec(conn, sql.c_str());
  EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
  // The value is copied into a string here because PQclear frees the memory behind PQgetvalue. A
  // command such as ALTER DATABASE has no rows and gives an empty string.
  std::string first = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
  PQclear(result);
  PQfinish(conn);
  return first;
}

// Gives each test a running service on the base fixture's database, with helpers that go through
// its public HTTP interface.
class Operations : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The pool limit of 3 is the figure that PoolFiguresFollowTheDatabase expects to read back
    // from the metrics.
    service = std::make_unique<ServiceProcess>(serviceEnv(kAdminKey, {{"DATABASE_URL", db->withParams("pool_max_conns=3")}}));
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a service
    // that did not come up.
    ASSERT_TRUE(service->waitReady()) << service->log();
  }
  // Creates a key for the user "alice" and returns its plain text for use in X-API-KEY. Failures
  // are recorded without stopping the caller.
  std::string issue() {
    auto r = request(service->port(), "POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", kAdminKey}},
                     R"({"label":"metrics","permissions_users":["alice"]})");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parseValue(r->body)->asObject().at("api_key").asString() : "";
  }
  // The scrape is a request itself, so it shows up in the connection and in-flight gauges that it
  // returns.
  std::string scrape() {
    auto r = request(service->port(), "GET", "/metrics", {{"Authorization", std::string("Bearer ") + kAdminKey}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw : "no answer");
    return r ? r->body : "";
  }
  std::unique_ptr<ServiceProcess> service;
};

// The scheme name is matched without regard to case, and X-ADMIN-API-KEY takes precedence: once
// that header is present and wrong, a correct bearer token does not rescue the request.
TEST_F(Operations, MetricsTakeTheAdminKeyAsBearerOrHeader) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"bearer", {{"Authorization", std::string("Bearer ") + kAdminKey}}, 200},
      {"bearer in lower case", {{"Authorization", std::string("bearer ") + kAdminKey}}, 200},
      {"admin header", {{"X-ADMIN-API-KEY", kAdminKey}}, 200},
      {"none", {}, 401},
      {"wrong bearer", {{"Authorization", "Bearer nope"}}, 401},
      {"basic scheme", {{"Authorization", std::string("Basic ") + kAdminKey}}, 401},
      {"wrong header is final", {{"X-ADMIN-API-KEY", "nope"}, {"Authorization", std::string("Bearer ") + kAdminKey}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(service->port(), "GET", "/metrics", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    } else {
      EXPECT_EQ(r->body, R"({"error":"invalid admin api key","code":"unauthorized"})");
    }
  }
  // The key is valid here, so the 405 comes from the method alone.
  auto post = request(service->port(), "POST", "/metrics", {{"X-ADMIN-API-KEY", kAdminKey}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "");
}

TEST_F(Operations, PromtoolAcceptsTheTextAndNoSecretIsInIt) {
  const std::string key = issue();
  // The answers are ignored. These calls are there to put traffic made with the key behind the
  // metrics before the scrape.
  for (const char* target : {"/kb/search", "/collections", "/db/query"}) request(service->port(), "POST", target, {{"X-API-KEY", key}}, "{}");
  const std::string text = scrape();
  EXPECT_EQ(promtoolFindings(text), "") << text;
  // If issue() had failed and returned an empty key, find would report position 0 and this check
  // would fail rather than pass by accident.
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find(kAdminKey), std::string::npos);
  EXPECT_NE(text.find("korvane_build_info{version=\""), std::string::npos) << text;
}

// Compares the service's own counters with the number of requests the stub embedding server
// received, across one successful upsert and one search whose embedding call fails.
TEST_F(Operations, EmbeddingCallsAreCountedByProvider) {
  const std::string key = issue();
  const std::string calls = R"(korvane_embedding_calls_total{provider="llamacpp"})";
  const std::string errors = R"(korvane_embedding_errors_total{provider="llamacpp"})";
  const std::string durations = R"(korvane_embedding_call_duration_seconds_count{provider="llamacpp"})";
  const std::string before = scrape();
  const double callsBefore = std::max(0.0, valueOf(before, calls));
  const double errorsBefore = std::max(0.0, valueOf(before, errors));
  std::string paragraphs;
  // The doubled backslashes put JSON escapes into the body, which decode to a blank line between
  // paragraphs. Two paragraphs of 150 characters and their separator make 302, above the
  // chunk_size of 200, so no two of them share a chunk.
  for (int p = 0; p < 3; ++p) paragraphs += std::string(p ? "\\n\\n" : "") + std::string(150, 'a' + p);
  auto stored = request(service->port(), "POST", "/kb/upsert", {{"X-API-KEY", key}},
                        R"({"collection":"notes","auto_chunk":true,"chunk_size":200,"chunk_overlap":10,"content":")" +
                            paragraphs + "\"}");
  ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body : "");
  StubBehaviour failing;
  failing.status = 500;
  // Switched only after the upsert has succeeded, so that the search's call is the one that fails.
  stub->behave(failing);
  auto refused = request(service->port(), "POST", "/kb/search", {{"X-API-KEY", key}}, R"({"query":"q","collection":"notes"})");
  ASSERT_TRUE(refused && refused->status == 400) << (refused ? refused->body : "");
  const std::string after = scrape();
  const double made = valueOf(after, calls) - callsBefore;
  // The stub also records the call it answers with 500, so a failed call has to be counted as a
  // call too.
  EXPECT_EQ(made, static_cast<double>(stub->requests().size())) << after;
  EXPECT_GE(made, 3);  // a chunk each and the search's query
  // One failed call adds exactly one error, and the upsert's calls add none.
  EXPECT_EQ(valueOf(after, errors) - errorsBefore, 1) << after;
  // Failed calls are timed as well; otherwise the histogram's count would fall behind the call
  // counter.
  EXPECT_EQ(valueOf(after, durations), valueOf(after, calls));
}

// Sends a known number of requests per route and status, then checks that each series grew by
// exactly that number. The same route with two statuses gives two series, while unknown paths and
// the redirect for "//health" share the "unmatched" label.
TEST_F(Operations, RequestsAreCountedByRouteAndStatus) {
  const std::string key = issue();
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string series;  // korvane_http_requests_total{...}
    int times;
  } cases[] = {
      {"GET", "/health", {}, R"({route="/health",code="200"})", 3},
      {"GET", "/db/query", {{"X-API-KEY", key}}, R"({route="/db/query",code="501"})", 2},
      {"GET", "/db/query", {}, R"({route="/db/query",code="401"})", 1},
      {"GET", "/admin/api-keys/", {{"X-ADMIN-API-KEY", kAdminKey}}, R"({route="/admin/api-keys/",code="200"})", 1},
      {"GET", "/nowhere", {}, R"({route="unmatched",code="404"})", 2},
      {"GET", "//health", {}, R"({route="unmatched",code="301"})", 1},
  };
  // Taken after the key is issued and before the counted traffic, as the baseline for the
  // differences below.
  const std::string before = scrape();
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) ASSERT_TRUE(request(service->port(), c.method, c.target, c.headers));
  }
  // A header that cannot be read counts under "unmatched"; a body that cannot be read under its
  // route, once: not under "unmatched" as well.
  auto unreadable = rawRequest(service->port(), "GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);
  // The header is well formed, so the route is known by the time the chunk size "zz" turns out not
  // to be hexadecimal.
  auto brokenBody = rawRequest(service->port(), "POST /kb/upsert HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + key +
                                                    "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n");
  ASSERT_TRUE(brokenBody);
  EXPECT_EQ(brokenBody->status, 400);
  const std::map<std::string, int> refusals = {{R"({route="unmatched",code="400"})", 1}, {R"({route="/kb/upsert",code="400"})", 1}};
  // A request is counted once its answer is sent, so a moment after the client has it: scrape
  // until the figures settle.
  const auto counted = [&](const std::string& text) {
    for (const auto& c : cases) {
      const std::string series = "korvane_http_requests_total" + c.series;
      if (valueOf(text, series) - std::max(0.0, valueOf(before, series)) != c.times) return false;
    }
    for (const auto& [labels, times] : refusals) {
      const std::string series = "korvane_http_requests_total" + labels;
      // An excess does not keep the loop waiting here; the exact comparison after it reports a
      // request counted twice.
      if (valueOf(text, series) - std::max(0.0, valueOf(before, series)) < times) return false;
    }
    // Earlier connections may still be closing, so the wait also lasts until the scrape's own is
    // the one left.
    return valueOf(text, "korvane_http_connections_open") == 1;
  };
  std::string after = scrape();
  // Gives up after 30 seconds with the last text in hand, and the checks below then name the
  // series that did not settle.
  for (const auto end = std::chrono::steady_clock::now() + 30s; !counted(after) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    after = scrape();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string series = "korvane_http_requests_total" + c.series;
    EXPECT_EQ(valueOf(after, series) - std::max(0.0, valueOf(before, series)), c.times) << after;
  }
  for (const auto& [labels, times] : refusals) {
    const std::string series = "korvane_http_requests_total" + labels;
    EXPECT_EQ(valueOf(after, series) - std::max(0.0, valueOf(before, series)), times) << after;
  }
  // No baseline is subtracted, so this is a lower bound from the three GET /health requests above.
  EXPECT_GE(valueOf(after, R"(korvane_http_request_duration_seconds_count{route="/health"})"), 3);
  // The scrape itself is the one request in flight, on the one open connection.
  EXPECT_EQ(valueOf(after, "korvane_http_requests_in_flight"), 1);
  EXPECT_EQ(valueOf(after, "korvane_http_connections_open"), 1);
}

TEST_F(Operations, RequestIdsAreKeptWhenUsableAndMadeOtherwise) {
  // The cases sit on both sides of the rule: 1 to 128 visible ASCII characters are kept, with "~"
  // as the last visible one, while 129 characters, a space or a non-ASCII byte cause a new id to
  // be made.
  struct Case {
    std::string name;
    std::optional<std::string> sent;
    bool kept;
  } cases[] = {
      {"one character", "a", true},
      {"128 visible characters", std::string(127, 'x') + "~", true},
      {"punctuation", "req-1/2:3;{4}\"5\"", true},
      {"none", std::nullopt, false},
      {"empty", "", false},
      {"129 characters", std::string(129, 'x'), false},
      {"a space", "a b", false},
      {"not ASCII", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    // With nullopt the header is left out entirely, which is a different case from sending it
    // empty.
    if (c.sent) headers["X-Request-Id"] = *c.sent;
    // The unknown path is included because an error answer has to carry an id as well.
    for (const char* target : {"/health", "/kb/search", "/nowhere"}) {
      auto r = request(service->port(), "GET", target, headers);
      ASSERT_TRUE(r);
      const auto id = r->header("X-Request-Id");
      ASSERT_TRUE(id) << target;
      if (c.kept) EXPECT_EQ(*id, *c.sent);
      else EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
    }
  }
  auto first = request(service->port(), "GET", "/health");
  auto second = request(service->port(), "GET", "/health");
  ASSERT_TRUE(first && second);
  // Two requests without an id must get different ones, which a fixed value of the right shape
  // would not satisfy.
  EXPECT_NE(first->header("X-Request-Id"), second->header("X-Request-Id"));
}

TEST_F(Operations, NoAccessLogByDefault) {
  ASSERT_TRUE(request(service->port(), "GET", "/health"));
  ASSERT_TRUE(request(service->port(), "GET", "/nowhere"));
  // "access " is the word that follows the time stamp in the lines AccessLog looks for below.
  EXPECT_EQ(service->log().find("access "), std::string::npos) << service->log();
}

TEST(AccessLog, OneLinePerRequestWithoutQueryOrKeyText) {
  ServiceProcess s(Env{{"ADMIN_API_KEY", kAdminKey}, {"ACCESS_LOG", "1"}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  auto issued = request(s.port(), "POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", kAdminKey}},
                        R"({"label":"logged","permissions_users":["alice"]})");
  ASSERT_TRUE(issued && issued->status == 200);
  // The answer holds both the plain key, which must stay out of the log, and the key's id, which
  // the log line is expected to show.
  const auto answer = json::parseValue(issued->body)->asObject();
  const std::string key = answer.at("api_key").asString();
  const std::string keyId = answer.at("key").asObject().at("id").asString();
  ASSERT_TRUE(request(s.port(), "POST", "/db/query", {{"X-API-KEY", key}, {"X-Request-Id", "trace-me"}}));
  // The admin key travels in the query string here, so logging the full target would expose it.
  ASSERT_TRUE(request(s.port(), "GET", std::string("/admin?admin_key=") + kAdminKey));
  // If the path were decoded before logging, %0a would break the line and the rest would look like
  // a separate, genuine entry.
  ASSERT_TRUE(rawRequest(s.port(), "HEAD /nowhere%0a2026/01/01%2000:00:00%20forged HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Requests refused before routing have their lines too: one with a broken header field, one
  // without a readable request line.
  ASSERT_TRUE(rawRequest(s.port(), "GET /refused HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"));
  ASSERT_TRUE(rawRequest(s.port(), "NOT HTTP\r\n\r\n"));
  // Each line is written once its answer is sent, so it may come a moment after the client has it.
  for (const char* line : {"request_id=trace-me", "path=/admin ", "forged", "path=/refused", "method=- "}) {
    // The space after "/admin" matters: without it the earlier line for /admin/api-keys would end
    // the wait too soon.
    ASSERT_TRUE(s.waitLog(line)) << s.log();
  }
  const std::string log = s.log();
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string notImplemented = R"({"error":"endpoint not implemented yet","code":"not_implemented"})";
  // The byte count is that of the body alone, 65 for this answer. The line ends directly after the
  // key's id.
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + "access request_id=trace-me method=POST path=/db/query status=501 bytes=" +
                                                std::to_string(notImplemented.size()) + R"( duration_ms=\d+\.\d{3} key_id=)" +
                                                keyId + "\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + R"(access request_id=[0-9a-f]{32} method=GET path=/admin status=200 bytes=\d+ duration_ms=[0-9.]+ key_id=-\n)")))
      << log;
  // The path appears still encoded and on one line, and an answer to HEAD counts 0 bytes even with
  // status 404.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(access request_id=[0-9a-f]{32} method=HEAD path=/nowhere%0a2026/01/01%2000:00:00%20forged status=404 bytes=0 )")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(access request_id=[0-9a-f]{32} method=GET path=/refused status=400 bytes=15 duration_ms=[0-9.]+ key_id=-\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(access request_id=[0-9a-f]{32} method=- path=- status=400 bytes=15 duration_ms=[0-9.]+ key_id=-\n)")))
      << log;
  // Searches the whole log, so start-up messages are covered as well as access lines.
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find(kAdminKey), std::string::npos);
}

TEST_F(Operations, PoolFiguresFollowTheDatabase) {
  const std::string text = scrape();
  EXPECT_EQ(valueOf(text, "korvane_db_pool_max_connections"), 3) << text;
  // How many connections the pool has open at this moment is not fixed, so only the range from one
  // to the limit is checked.
  const double open = valueOf(text, "korvane_db_pool_connections");
  EXPECT_GE(open, 1);
  EXPECT_LE(open, 3);
  EXPECT_EQ(valueOf(text, "korvane_db_pool_waiting"), 0);
  EXPECT_GE(valueOf(text, "korvane_db_pool_wait_seconds_count"), 1);  // the start-up ping at least
}

TEST_F(Operations, ReadyFollowsTheDatabase) {
  auto ready = request(service->port(), "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"status":"ready"})");
  EXPECT_EQ(ready->header("Content-Type"), "application/json");

  // The database refuses new sessions and ends the service's: not ready, with the server's reason.
  onServer("ALTER DATABASE " + db->name() + " ALLOW_CONNECTIONS false");
  onServer("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db->name() + "'");
  // Termination is only signalled: wait until the sessions are gone.
  const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db->name() + "'";
  for (const auto end = std::chrono::steady_clock::now() + 30s; onServer(sessions) != "0" && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  auto down = request(service->port(), "GET", "/ready");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  const auto body = json::parseValue(down->body);
  ASSERT_TRUE(body && body->isObject()) << down->body;
  EXPECT_EQ(body->asObject().at("status").asString(), "unavailable");
  EXPECT_NE(body->asObject().at("error").asString().find("is not currently accepting connections"), std::string::npos)
      << down->body;
  // /health does not depend on the database, so an outage makes the service unready without making
  // it look dead.
  auto health = request(service->port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  onServer("ALTER DATABASE " + db->name() + " ALLOW_CONNECTIONS true");
  // There is no retry loop: the first request after connections are allowed again must already
  // succeed. It also shows that /ready answers POST.
  auto back = request(service->port(), "POST", "/ready");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->body, R"({"status":"ready"})");
}

// Without a DATABASE_URL there is nothing to wait for, and the service reports itself ready.
TEST(OperationsWithoutDatabase, ReadyWithoutDatabase) {
  ServiceProcess s(Env{{"ADMIN_API_KEY", kAdminKey}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  auto r = request(s.port(), "GET", "/ready");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ready"})");
}

}  // namespace
}  // namespace kv::test
