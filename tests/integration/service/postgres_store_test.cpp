// Start-up against PostgreSQL and the key store's life with a real database: the schema, restarts,
// unreachable and slow servers, losing the database while serving, and statements cancelled when
// the client goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <regex>
#include <thread>

#include "json/codec.hpp"
#include "service_process.hpp"
#include "test_database.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// The services here run as real processes against real databases or sockets, and are judged by
// HTTP answers, exit status, log text and queries made directly on the database. GET /db/query
// serves as the probe for a key: 501 means that the key was accepted and the unimplemented handler
// reached, 401 that it was refused, and 500 that the store could not be asked. These headers match
// the ADMIN_API_KEY of "adm" given to the services whose admin routes are used.
const std::map<std::string, std::string> kAdmin = {{"X-ADMIN-API-KEY", "adm"}};

// Returns the plain key from the creation answer. The table has a column for its hash, so tests
// keep this text to authenticate later.
std::string issueKey(int port) {
  auto r = request(port, "POST", "/admin/api-keys", kAdmin, R"({"label":"l","permissions_users":["u"]})");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  return json::parseValue(r->body)->asObject().at("api_key").asString();
}

TEST(PostgresStore, SchemaOnFirstStartKeysSurviveARestart) {
  TestDatabase db;
  std::string key, created;
  {
    ServiceProcess s(Env{{"ADMIN_API_KEY", "adm"}, {"DATABASE_URL", db.url()}});
    ASSERT_TRUE(s.waitReady()) << s.log();
    EXPECT_EQ(s.log().find("DATABASE_URL not set"), std::string::npos);
    EXPECT_EQ(db.scalar("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) "
                        "FROM information_schema.columns WHERE table_name = 'api_keys'"),
              "id text, label text, api_key_hash text, permissions_users ARRAY, status text, "
              "created_at timestamp with time zone, last_used_at timestamp with time zone, rate_per_second integer, "
              "rate_burst integer, max_concurrency integer");
    key = issueKey(s.port());
    auto list = request(s.port(), "GET", "/admin/api-keys", kAdmin);
    created = json::parseValue(list->body)->asObject().at("items").asArray()[0].asObject().at("created_at").asString();
  }
  ServiceProcess again(Env{{"ADMIN_API_KEY", "adm"}, {"DATABASE_URL", db.url()}});
  ASSERT_TRUE(again.waitReady()) << again.log();
  EXPECT_EQ(request(again.port(), "GET", "/db/query", {{"X-API-KEY", key}})->status, 501);
  auto list = request(again.port(), "GET", "/admin/api-keys", kAdmin);
  EXPECT_EQ(json::parseValue(list->body)->asObject().at("items").asArray()[0].asObject().at("created_at").asString(), created);
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?(Z|[+-]\d\d:\d\d))"))) << created;
}

// A table made before the limits keeps its rows and columns and gains the limit columns; its keys
// list as they did.
TEST(PostgresStore, ExistingTableKeepsItsRowsAndGainsTheLimitColumns) {
  TestDatabase db;
  db.exec("CREATE TABLE api_keys (id text PRIMARY KEY, label text NOT NULL, api_key_hash text NOT NULL UNIQUE, "
          "permissions_users text[] NOT NULL, status text NOT NULL, created_at timestamptz NOT NULL, "
          "last_used_at timestamptz, note text DEFAULT 'kept')");
  db.exec("INSERT INTO api_keys VALUES ('x', 'l', encode(sha256('kvn_disabled'::bytea), 'hex'), '{u}', 'disabled', now(), NULL, 'mine')");
  ServiceProcess s(Env{{"ADMIN_API_KEY", "adm"}, {"DATABASE_URL", db.url()}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  EXPECT_EQ(db.scalar("SELECT note FROM api_keys"), "mine");
  EXPECT_EQ(db.scalar("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                      "WHERE table_name = 'api_keys' AND ordinal_position > 7"),
            "note,rate_per_second,rate_burst,max_concurrency");
  auto listed = request(s.port(), "GET", "/admin/api-keys", kAdmin);
  EXPECT_TRUE(std::regex_match(listed->body, std::regex(R"(\{"items":\[\{"id":"x","label":"l","permissions_users":\["u"\],"status":"disabled","created_at":"[^"]+"\}\]\})")))
      << listed->body;
  // A status other than "active" never authenticates.
  auto r = request(s.port(), "GET", "/db/query", {{"X-API-KEY", "kvn_disabled"}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"invalid api key","code":"unauthorized"})");
  EXPECT_EQ(db.query("SELECT last_used_at FROM api_keys")[0][0], std::nullopt);
}

TEST(PostgresStore, AwkwardTextRoundTrips) {
  TestDatabase db;
  ServiceProcess s(Env{{"ADMIN_API_KEY", "adm"}, {"DATABASE_URL", db.url()}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  // The users are picked for PostgreSQL's array syntax, where quotes, backslashes, commas, braces,
  // outer spaces and the bare word NULL have a meaning of their own. The label's outer spaces must
  // survive too.
  const std::string body =
      R"({"label":" la\"b\\el, {x}\n日本 ","permissions_users":["a\"b","c\\d","e,f","{g}","NULL"," x","h i","ü\n"]})";
  auto r = request(s.port(), "POST", "/admin/api-keys", kAdmin, body);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto key = json::parseValue(r->body)->asObject().at("key").asObject();
  const auto sent = json::parseValue(body)->asObject();
  EXPECT_EQ(key.at("label"), sent.at("label"));
  EXPECT_EQ(key.at("permissions_users"), sent.at("permissions_users"));
  // PostgreSQL counts array elements from 1, so this is the user named "NULL". Written without
  // quotes in an array literal, it would become a real null.
  EXPECT_EQ(db.scalar("SELECT permissions_users[5] IS NULL FROM api_keys"), "f");
  // Eight users were sent; splitting "e,f" at its comma would give nine.
  EXPECT_EQ(db.scalar("SELECT array_length(permissions_users, 1) FROM api_keys"), "8");
}

// The time the service is expected to allow for its start-up. It is an upper bound for the refused
// connection, and both a lower and an upper one for the silent server.
constexpr auto kStartupDeadline = 5s;

// How long the service takes here to start and end when its start-up fails before it connects
// anywhere (an unusable URL): the margin that the bounds on start-up failures below allow for a
// slow or loaded machine, measured in the same run.
std::chrono::steady_clock::duration startAndFailAtOnce() {
  const auto start = std::chrono::steady_clock::now();
  ServiceProcess s(Env{{"DATABASE_URL", "not a url ==="}});
  EXPECT_EQ(s.waitExit(30s), 1);
  return std::chrono::steady_clock::now() - start;
}

TEST(PostgresStore, UnreachableDatabaseEndsStartUp) {
  const auto margin = startAndFailAtOnce();
  // Nothing listens on this port.
  const auto start = std::chrono::steady_clock::now();
  // The connection is refused at once, so the service may fail early or keep trying until its
  // deadline. With a margin of 0.2 s, the bound below comes to 5 + 1 + 0.4 = 6.4 s.
  ServiceProcess s(Env{{"DATABASE_URL", "postgres://postgres@127.0.0.1:" + std::to_string(freePort()) + "/x?sslmode=disable"}});
  EXPECT_EQ(s.waitExit(30s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStartupDeadline + 1s + 2 * margin);
  const std::string log = s.log();
  EXPECT_EQ(log.find("Korvane API listening"), std::string::npos) << log;
  // The log has to end with a complete, time-stamped line, so the failure is reported and not cut
  // off.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n$)"))) << log;
}

TEST(PostgresStore, UnusableUrlsEndStartUp) {
  // A string that is no URL, a URL with a leading space, and a port beyond 65535.
  for (const std::string& url : std::vector<std::string>{"not a url ===", " postgres://postgres@127.0.0.1:1/x", "postgres://h:99999999/x"}) {
    SCOPED_TRACE(url);
    ServiceProcess s(Env{{"DATABASE_URL", url}});
    EXPECT_EQ(s.waitExit(30s), 1);
  }
}

TEST(PostgresStore, SlowServerEndsStartUpAfterFiveSeconds) {
  // A server that accepts connections and never says anything.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 16);
  // The address was bound with port 0, which lets the kernel choose; getsockname reads the chosen
  // port back into addr.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto margin = startAndFailAtOnce();
  // Taken before the process exists, so that its deadline cannot have started earlier.
  const auto start = std::chrono::steady_clock::now();
  ServiceProcess s(Env{{"DATABASE_URL", "postgres://postgres@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x?sslmode=disable"}});
  EXPECT_EQ(s.waitExit(30s), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the deadline ended the start-up, and not an earlier error.
  EXPECT_GE(took, kStartupDeadline);
  EXPECT_LT(took, kStartupDeadline + 3s + 2 * margin);
  ::close(listener);
}

TEST(PostgresStore, StatementIsCancelledWhenTheClientGoesAway) {
  // The 3 agrees with EMBEDDING_DIM below and with the three numbers in the search's
  // query_embedding.
  TestDatabase db(3);
  ServiceProcess s(Env{{"ADMIN_API_KEY", "adm"}, {"DATABASE_URL", db.url()}, {"EMBEDDING_DIM", "3"}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  const std::string key = issueKey(s.port());
  // Hold a lock that the search has to wait for, on a connection of the test's own.
  PGconn* holder = PQconnectdb(db.url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN"));
  // This mode conflicts even with the lock of a plain SELECT, so the search blocks until the
  // transaction ends.
  PQclear(PQexec(holder, "LOCK TABLE kb_doc_chunks IN ACCESS EXCLUSIVE MODE"));
  // Counts the searches active on the server. The counting session excludes itself, because its
  // own query text contains the pattern and would match.
  auto searching = [&] {
    return db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "pid <> pg_backend_pid() AND query LIKE '%FROM kb_doc_chunks%ORDER BY%' AND state = 'active'");
  };
  // A search that blocks on the lock; the client goes away once it waits there.
  const std::string body = R"({"query":"q","collection":"c","query_embedding":[1,0,0]})";
  const std::string bytes = "POST /kb/search HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + key + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  // A bare socket, because the test has to close the connection while the request is still
  // unanswered.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in service{};
  service.sin_family = AF_INET;
  service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  service.sin_port = htons(static_cast<std::uint16_t>(s.port()));
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&service), sizeof service), 0);
  EXPECT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Returns the last count seen, even on a timeout, so a failed expectation shows what the server
  // was doing.
  auto poll = [&](const std::string& want, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string now = searching();
    while (now != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now = searching();
    }
    return now;
  };
  EXPECT_EQ(poll("1", 30s), "1") << "the search never reached the server";
  ::close(client);
  // Nothing but the cancellation ends it while the lock is held.
  EXPECT_EQ(poll("0", 20s), "0") << "the abandoned search still runs on the server";
  // Released only after the count was checked. Earlier, the search could have got the lock and
  // finished by itself, which would look like a cancellation.
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  // The pool is still usable afterwards.
  auto r = request(s.port(), "POST", "/kb/search", {{"X-API-KEY", key}}, R"({"query":"q","collection":"c","query_embedding":[1,0,0]})");
  EXPECT_EQ(r->status, 200) << r->body;
}

// A cluster of this test's own, which it stops and starts again.
class OwnCluster {
 public:
  // The process id in the directory and a free port keep this cluster apart from others on the
  // machine.
  OwnCluster() : dir_(std::string(KV_SOURCE_DIR) + "/.data/test-own-" + std::to_string(::getpid())), port_(freePort()) {
    EXPECT_EQ(run("start"), 0);
  }
  // The server is stopped before its directory is removed.
  ~OwnCluster() {
    run("stop");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Gives the status of the script, 0 on success. Its output is discarded, so that status is all a
  // caller learns.
  int run(const std::string& verb) {
    const std::string cmd = "KV_DB_DIR='" + dir_ + "' KV_DB_PORT=" + std::to_string(port_) + " '" KV_SOURCE_DIR
                            "/scripts/dev-db' " + verb + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  // The port stays the same across a stop and a start, so a service holding this URL can
  // reconnect.
  std::string url() const { return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable"; }

 private:
  std::string dir_;
  int port_;
};

TEST(PostgresStore, LosingTheDatabaseWhileServingAndRecovering) {
  // Declared before the service, so it is destroyed after it and the process ends while its
  // database still exists.
  OwnCluster cluster;
  ServiceProcess s(Env{{"ADMIN_API_KEY", "adm"}, {"DATABASE_URL", cluster.url()}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  const std::string key = issueKey(s.port());
  ASSERT_EQ(cluster.run("stop"), 0);

  auto auth = request(s.port(), "GET", "/db/query", {{"X-API-KEY", key}});
  // The key is valid but cannot be looked up. A 401 would tell the client to discard a good key.
  EXPECT_EQ(auth->status, 500);
  EXPECT_EQ(auth->body, R"({"error":"failed to authenticate api key","code":"auth_failed"})");
  auto list = request(s.port(), "GET", "/admin/api-keys", kAdmin);
  EXPECT_EQ(list->body, R"({"error":"failed to list api keys","code":"list_failed"})");
  // An outage is told apart from the caller's mistake: 500 with the operation's code, the
  // database's text in the log only.
  struct Outage {
    std::string method, target, body, answer;
  } outages[] = {
      {"POST", "/admin/api-keys", R"({"label":"l","permissions_users":["u"]})",
       R"({"error":"failed to create api key","code":"create_failed"})"},
      {"PATCH", "/admin/api-keys/some-id", R"({"label":"l"})", R"({"error":"failed to update api key","code":"update_failed"})"},
      {"POST", "/admin/api-keys/some-id/revoke", "", R"({"error":"failed to revoke api key","code":"revoke_failed"})"},
  };
  for (const auto& o : outages) {
    SCOPED_TRACE(o.method + " " + o.target);
    auto r = request(s.port(), o.method, o.target, kAdmin, o.body);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, o.answer);
  }
  EXPECT_TRUE(s.waitLog("admin.api_keys revoke failed: ")) << s.log();
  // Input refused before the store is asked stays the caller's mistake.
  auto blank = request(s.port(), "POST", "/admin/api-keys", kAdmin, R"({"label":" ","permissions_users":["u"]})");
  EXPECT_EQ(blank->status, 400);
  EXPECT_EQ(blank->body, R"({"error":"label is required","code":"invalid_request"})");
  EXPECT_EQ(request(s.port(), "GET", "/health")->status, 200);

  ASSERT_EQ(cluster.run("start"), 0);
  // The service recovers by itself, without a restart.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  // The time is tested first, then the request is made and its status kept. Until the pool
  // reconnects other statuses may come back; 501 means that the key issued before the outage was
  // found again.
  while (std::chrono::steady_clock::now() < deadline && (status = request(s.port(), "GET", "/db/query", {{"X-API-KEY", key}})->status) != 501) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 501);
}

}  // namespace
}  // namespace kv::test
