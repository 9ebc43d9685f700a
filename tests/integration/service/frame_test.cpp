// The service frame over real sockets: routing, redirects, the plain 404, header limits, the
// envelope bytes, start-up log lines and exit status.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "service_process.hpp"

namespace kv::test {
namespace {

// One service process, without a database, serves all the tests of this fixture. Keys issued in
// one test therefore stay valid in the others, and a test must leave the service able to answer.
class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new ServiceProcess(Env{{"ADMIN_API_KEY", "admin-secret"}});
    ASSERT_TRUE(service->waitReady()) << service->log();
  }
  static void TearDownTestSuite() {
    // Deleted by hand because the pointer is static and no destructor would release the process at
    // the end of the suite.
    delete service;
    service = nullptr;
  }
  // Sends whatever method it is given, despite its name. When no answer comes, the failure is
  // recorded and an empty response is returned.
  static HttpResponse get(const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
    auto r = request(service->port(), method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(HttpResponse{});
  }
  static ServiceProcess* service;
};
ServiceProcess* Frame::service = nullptr;

TEST_F(Frame, HealthAnswersEveryMethod) {
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    auto r = get(method, "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The fraction of a second may be absent or have one to nine digits, but the time must end in
    // Z. The pattern has to match the whole body, so even a newline at the end would fail.
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"status":"ok","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\})")))
        << r.body;
    // The length is announced in bytes and must agree with the body that arrived.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(Frame, RoutingRedirectsAndNotFound) {
  // A path with doubled slashes or dot segments is redirected to its tidy form, keeping the query
  // and a final slash: /kb/../health?x=1 leads to /health?x=1. A path already tidy but without a
  // route is a 404, so /health/ is not sent on to /health.
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "//health", 301, "/health"},
      {"GET", "/kb/../health?x=1", 301, "/health?x=1"},
      {"POST", "/./admin/api-keys/", 301, "/admin/api-keys/"},
      {"GET", "/admin//api-keys/x/../", 301, "/admin/api-keys/"},
      {"GET", "/", 404, ""},
      {"GET", "/kb", 404, ""},
      {"GET", "/admin/", 404, ""},
      {"GET", "/health/", 404, ""},
      {"POST", "/kb/upsert/", 404, ""},
      {"GET", "/admin/collections/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The helper hands back the redirect itself and does not follow it, so the Location can be
    // compared.
    auto r = get(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.header("Location"), c.location);
    } else {
      // An unknown path gets plain text, not the JSON envelope of the other errors.
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(Frame, HeaderBlockLimit) {
  // One million bytes stay below 1 MiB, which is 1,048,576, with 48,576 to spare for the request
  // line and the other headers.
  const std::string under(1000 * 1000, 'a');
  auto ok = rawRequest(service->port(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + under + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The value alone is 1,048,586 bytes, over 1 MiB before the rest of the block is counted.
  const std::string over(1024 * 1024 + 10, 'a');
  auto refused = rawRequest(service->port(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + over + "\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  // Refusing the oversized request must not affect the next one.
  EXPECT_EQ(get("GET", "/health").status, 200);
}

TEST_F(Frame, PersistentAndPipelinedRequests) {
  // Two requests in one write; the second asks to close. Both answers arrive, in order.
  const std::string bytes = rawExchange(
      service->port(),
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  HttpResponse first, second;
  std::size_t used = 0;
  // The first parse reports how many bytes it consumed, and the second answer is read from there.
  // A wrong length in the first answer would therefore spoil the second.
  ASSERT_TRUE(parseResponse(bytes, first, &used)) << bytes;
  ASSERT_TRUE(parseResponse(bytes.substr(used), second)) << bytes;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.header("Connection"), "close");

  // HTTP/1.0 does not require a Host header, and the status line must name the version the client
  // used.
  auto http10 = rawRequest(service->port(), "GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(http10);
  EXPECT_EQ(http10->statusLine, "HTTP/1.0 200 OK");
}

TEST_F(Frame, EnvelopeAnswers) {
  // The key is checked before the method, so a GET on /kb/search without one is a 401. An empty
  // key counts as missing, and a lower-case header name still counts: it gives "invalid", not
  // "missing". For the admin key, one character too few or too many is refused.
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/kb/search", {}, 401, R"({"error":"missing api key","code":"unauthorized"})"},
      {"POST", "/kb/search", {{"X-API-KEY", ""}}, 401, R"({"error":"missing api key","code":"unauthorized"})"},
      {"POST", "/kb/upsert", {{"x-api-key", "kvn_nope"}}, 401, R"({"error":"invalid api key","code":"unauthorized"})"},
      {"GET", "/db/query", {}, 401, R"({"error":"missing api key","code":"unauthorized"})"},
      {"PUT", "/admin/api-keys", {}, 401, R"({"error":"invalid admin api key","code":"unauthorized"})"},
      {"GET", "/admin/api-keys", {{"X-ADMIN-API-KEY", "admin-secre"}}, 401,
       R"({"error":"invalid admin api key","code":"unauthorized"})"},
      {"GET", "/admin/api-keys", {{"X-ADMIN-API-KEY", "admin-secret!"}}, 401,
       R"({"error":"invalid admin api key","code":"unauthorized"})"},
      {"GET", "/admin/api-keys?admin_key=admin-secret", {}, 401,
       R"({"error":"invalid admin api key","code":"unauthorized"})"},
      {"POST", "/admin?admin_key=nope", {}, 401, R"({"error":"invalid admin api key","code":"unauthorized"})"},
      {"GET", "/admin?admin_key=admin-secret", {{"X-ADMIN-API-KEY", "wrong"}}, 401,
       R"({"error":"invalid admin api key","code":"unauthorized"})"},
      {"GET", "/admin/collections", {{"X-ADMIN-API-KEY", "admin-secret"}}, 500,
       R"({"error":"DATABASE_URL not configured","code":"db_not_configured"})"},
      {"POST", "/admin/collections", {{"X-ADMIN-API-KEY", "admin-secret"}}, 500,
       R"({"error":"DATABASE_URL not configured","code":"db_not_configured"})"},
      {"DELETE", "/admin/collections/notes", {{"X-ADMIN-API-KEY", "admin-secret"}}, 500,
       R"({"error":"DATABASE_URL not configured","code":"db_not_configured"})"},
      {"DELETE", "/admin/collections/notes", {}, 401, R"({"error":"invalid admin api key","code":"unauthorized"})"},
      {"POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", "admin-secret"}}, 400, R"({"error":"EOF","code":"invalid_request"})"},
  };
  // The query key is accepted for the page alone, not for /admin/api-keys, and a wrong header
  // beats a right query key on /admin. Where the admin key is right, the answer moves on to the
  // next obstacle: no database, or an empty body reported as EOF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = get(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // Bodies are compared byte for byte, so the order of the fields counts as well.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(Frame, WithoutADatabaseEveryAdmittedKnowledgeBaseRequestAnswers500) {
  // Issuing a key works here because keys are kept in memory when there is no database.
  auto issued = get("POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", "admin-secret"}},
                    R"({"label":"k","permissions_users":["alice"]})");
  ASSERT_EQ(issued.status, 200) << issued.body;
  // The whole body is replaced by the captured key. The raw string needs its own delimiter, since
  // the pattern contains a parenthesis followed by a quote, which would end a plain one.
  const auto key = std::regex_replace(issued.body, std::regex(R"re(^.*"api_key":"([^"]+)".*$)re"), "$1");
  // The database test comes before the method, the users and the body.
  for (const char* target : {"/kb/upsert", "/kb/search", "/collections", "/kb/delete", "/kb/get", "/kb/scroll",
                             "/kb/upsert-batch", "/kb/documents"}) {
    // Eight paths, three methods and two bodies make 72 requests with the same answer. A method or
    // body check placed before the database check would change some of them.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      for (const char* body : {"", "{not json"}) {
        SCOPED_TRACE(std::string(method) + " " + target + " " + body);
        auto r = get(method, target, {{"X-API-KEY", key}}, body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"error":"DATABASE_URL not configured","code":"db_not_configured"})");
      }
    }
  }
  // The key still comes first: an unknown one is refused with 401 and learns nothing about the
  // database.
  EXPECT_EQ(get("POST", "/kb/search", {{"X-API-KEY", "kvn_nope"}}).status, 401);
}

TEST_F(Frame, AdminPageWithQueryKey) {
  auto page = get("GET", "/admin?admin_key=admin-secret");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("lang=\"ja\""), std::string::npos);
  auto post = get("POST", "/admin", {{"X-ADMIN-API-KEY", "admin-secret"}});
  // The refused method gets neither a body nor a Content-Type, unlike the refusals that use the
  // envelope.
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.header("Content-Type"));
}

// Admin answers, the page and refusals alike, stay out of caches and referrers.
TEST_F(Frame, AdminAnswersCarrySecurityHeaders) {
  // Two of the pairs carry a key that is refused, so the headers are checked on error answers too.
  for (const auto& [target, key] : std::vector<std::pair<std::string, std::string>>{
           {"/admin", "admin-secret"}, {"/admin", "wrong"}, {"/admin/api-keys", "admin-secret"}, {"/admin/collections", "x"}}) {
    SCOPED_TRACE(target + " " + key);
    auto r = get("GET", target, {{"X-ADMIN-API-KEY", key}});
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  }
  // A redirect that carries a query (it may carry the key) is not stored; one without may be.
  EXPECT_EQ(get("GET", "//admin?admin_key=k").header("Cache-Control"), "no-store");
  EXPECT_FALSE(get("GET", "//health").header("Cache-Control"));
}

TEST_F(Frame, LogLinesCarryLocalDateAndTime) {
  const std::string log = service->log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: DATABASE_URL not set; using in-memory api key store\n)")))
      << log;
  // The newline in front makes the entry start a line of its own, and the port must be the one the
  // process really serves.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Korvane API listening on :" +
                      std::to_string(service->port()) + "\\n")))
      << log;
  // The fixture sets an admin key, so the warning about it must be absent.
  EXPECT_EQ(log.find("ADMIN_API_KEY not set"), std::string::npos);
}

TEST(FrameStartup, MissingAdminKeyWarnsAndAdminRoutesAnswer500) {
  ServiceProcess s(Env{});
  ASSERT_TRUE(s.waitReady()) << s.log();
  EXPECT_NE(s.log().find("warning: ADMIN_API_KEY not set; admin endpoints will return 500\n"), std::string::npos);
  // The key sent makes no difference: with none configured, each of these routes answers 500 and
  // not 401.
  for (const char* target : {"/admin/api-keys", "/admin/collections", "/admin", "/admin/api-keys/x/revoke"}) {
    auto r = request(s.port(), "GET", target, {{"X-ADMIN-API-KEY", "anything"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"error":"ADMIN_API_KEY not configured","code":"admin_key_not_configured"})");
  }
}

// A single space is not trimmed away and counts as a configured key; %20 in the query decodes to
// the same character.
TEST(FrameStartup, SpaceAdminKeyIsAKey) {
  ServiceProcess s(Env{{"ADMIN_API_KEY", " "}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  EXPECT_EQ(s.log().find("ADMIN_API_KEY not set"), std::string::npos);
  auto r = request(s.port(), "GET", "/admin?admin_key=%20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Unlike the admin key, a database address made only of spaces and tabs counts as unset.
TEST(FrameStartup, BlankDatabaseUrlMeansMemory) {
  ServiceProcess s(Env{{"DATABASE_URL", "  \t "}, {"ADMIN_API_KEY", "k"}});
  ASSERT_TRUE(s.waitReady()) << s.log();
  EXPECT_NE(s.log().find("warning: DATABASE_URL not set; using in-memory api key store"), std::string::npos);
}

TEST(FrameStartup, PortZeroTakesAFreePortAndNamesItInTheStartUpLine) {
  ServiceProcess s(Env{{"PORT", "0"}});
  ASSERT_TRUE(s.waitReady()) << s.log();  // /health answers on the port the line names
  ASSERT_GT(s.port(), 0);
  const std::string log = s.log();
  EXPECT_NE(log.find(" Korvane API listening on :" + std::to_string(s.port()) + "\n"), std::string::npos) << log;
  // The configured 0 must not be printed, since nobody could connect to it.
  EXPECT_EQ(log.find("listening on :0\n"), std::string::npos) << log;
}

TEST(FrameStartup, UnusablePortsEndTheProcessWithStatus1) {
  // A running service occupies the port, so the clash below is certain.
  ServiceProcess holder(Env{});
  ASSERT_TRUE(holder.waitReady()) << holder.log();
  const int taken = holder.port();
  // A port in use, the same with a space in front, a service name that does not resolve, and a
  // number above 65535.
  for (const std::string& port : std::vector<std::string>{std::to_string(taken), " " + std::to_string(taken), "http-alt-nope", "70000"}) {
    SCOPED_TRACE("PORT=" + port);
    ServiceProcess s(Env{{"PORT", port}});
    EXPECT_EQ(s.waitExit(std::chrono::seconds(30)), 1);
    const std::string log = s.log();
    // The start-up line repeats the setting as written, leading space included, and appears even
    // though listening then fails.
    const auto line = log.find("Korvane API listening on :" + port + "\n");
    ASSERT_NE(line, std::string::npos) << log;
    // A fatal line follows the start-up line: the listen failure's text, which names the port.
    const std::string fatal = log.substr(log.find('\n', line) + 1);
    EXPECT_TRUE(std::regex_match(fatal, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n)"))) << log;
    EXPECT_NE(fatal.find(port), std::string::npos) << log;
  }
}

TEST(FrameStartup, LimitsThatAreNotPositiveIntegersEndTheProcess) {
  // Zero, negative numbers, a unit, an exponent and a fraction are each refused, and the message
  // quotes the value as it was given.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"MAX_CHUNKS", "0"}, {"DATABASE_POOL_WAIT", "10s"}, {"MAX_CHUNKS", "-5"}, {"TEXT_SEARCH_CANDIDATES", "1e3"},
           {"KEY_RATE_LIMIT", "0.5"}, {"KEY_MAX_CONCURRENCY", "0"}, {"KEY_POOL_SHARE", "0"}}) {
    SCOPED_TRACE(name + "=" + value);
    ServiceProcess s(Env{{name, value}});
    EXPECT_EQ(s.waitExit(std::chrono::seconds(30)), 1);
    EXPECT_NE(s.log().find(name + " must be a positive integer, got \"" + value + "\"\n"), std::string::npos) << s.log();
  }
  // A positive integer can still be too large: 101 passes the first check and is refused with a
  // message of its own.
  ServiceProcess wholePool(Env{{"KEY_POOL_SHARE", "101"}});
  EXPECT_EQ(wholePool.waitExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(wholePool.log().find("KEY_POOL_SHARE must be at most 100, got \"101\"\n"), std::string::npos) << wholePool.log();
  // Spaces around a number are ignored and an empty value counts as unset, so this service must
  // start.
  ServiceProcess spaced(Env{{"MAX_CHUNKS", " 20 "}, {"DATABASE_POOL_WAIT", ""}});
  EXPECT_TRUE(spaced.waitReady()) << spaced.log();
}

// Without PORT the service binds :8080. The test holds that port itself (unless something else
// already does), so the bind there fails and the process ends with status 1 and the fatal line of
// the listen failure, whose text names the address: a default that were any other port would
// bind and keep serving. The start-up line alone, written before the bind, proves nothing; nor
// does the test take 8080 from anyone for longer than the failed start.
TEST(FrameStartup, DefaultPortIs8080) {
  const int held = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // With IPV6_V6ONLY off, the socket takes the port for IPv4 as well as IPv6.
  const int dualStack = 0;
  ::setsockopt(held, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(8080);
  // If another process has the port, this bind fails and the test still holds, because the port is
  // taken either way. The flag only labels the outcome.
  const bool holding = ::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(held, 1) == 0;
  ServiceProcess s(Env{{"PORT", ""}});
  // The socket is closed only after the service has ended; letting go sooner could leave the port
  // free for its bind.
  const auto status = s.waitExit(std::chrono::seconds(30));
  ::close(held);
  SCOPED_TRACE(holding ? "held by the test" : "held by another process");
  EXPECT_EQ(status, 1) << s.log();
  const std::string log = s.log();
  // Starting at size - 2 skips the final newline and finds the one before the last line. In
  // "a\nb\n", of size 4, the search from 2 finds index 1, so only "b" is searched below and the
  // :8080 of the start-up line does not count.
  const auto fatal = log.rfind('\n', log.size() - 2);
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_NE(log.find(":8080", fatal), std::string::npos) << log;
}

}  // namespace
}  // namespace kv::test
