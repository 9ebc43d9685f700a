// Malformed and borderline HTTP over raw sockets, as one table. Every answer must be one the
// server documents (400 or 431 from the connection itself, else the route's own answer), every
// connection must end (closed by the server once the request cannot be read), and the process
// must stay up with /health answering after each case.
#include <gtest/gtest.h>

#include <cstdio>

#include "service_process.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// The statuses of the answers in order, joined by commas ("" when the server closed without one).
std::string answerSequence(const Exchange& ex) {
  std::string rest = ex.received;
  std::string seq;
  while (!rest.empty()) {
    if (!seq.empty()) seq += ",";
    HttpResponse r;
    std::size_t used = 0;
    if (parseResponse(rest, r, &used)) {
      seq += std::to_string(r.status);
      rest.erase(0, used);
      continue;
    }
    // A last answer without a length runs to the close.
    const bool closeDelimited = ex.closedByServer && rest.find("\r\n\r\n") != std::string::npos && !r.header("Content-Length");
    seq += closeDelimited ? std::to_string(r.status) : "?";
    break;
  }
  return seq;
}

bool oneOf(const std::string& seq, const std::string& alternatives) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = alternatives.find('|', start);
    if (alternatives.substr(start, bar - start) == seq) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

const std::string kHost = "Host: x\r\n";
const std::string kClose = "Connection: close\r\n";
const std::string kAdmin = std::string("X-ADMIN-API-KEY: ") + kAdminKey + "\r\n";

std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\n" + kHost + headers + kClose + "\r\n";
}
std::string post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\n" + kHost + headers + kClose + "\r\n" + body;
}

struct Case {
  std::string name;
  std::string bytes;
  // The acceptable answer sequences, "|"-separated; "" means closed without an answer.
  std::string expected;
  bool halfClose = false;
};

std::vector<Case> cases() {
  const std::string underMiB(1024 * 1024 - 200, 'a');
  const std::string overMiB(1024 * 1024 + 10, 'a');
  std::string manyHeaders;
  // Beast's count of a block of many fields has a few bytes of slack; go clearly past it.
  for (int i = 0; manyHeaders.size() <= 1024 * 1024 + 8 * 1024; ++i) manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  const std::string value70KiB(70 * 1024, 'k');
  return {
      {"plain request", get("/health"), "200"},
      {"garbage request line", "HELLO\r\n\r\n", "400"},
      {"request line without version", "GET /health\r\n" + kHost + "\r\n", "400"},
      {"unknown version", "GET /health HTTP/1.x\r\n" + kHost + kClose + "\r\n", "400"},
      {"version 2.0 on HTTP/1", "GET /health HTTP/2.0\r\n" + kHost + kClose + "\r\n", "200|400|505"},
      {"two spaces after method", "GET  /health HTTP/1.1\r\n" + kHost + kClose + "\r\n", "400"},
      {"method with a non-token byte", "GE(T /health HTTP/1.1\r\n" + kHost + kClose + "\r\n", "400"},
      {"lower-case method", "get /health HTTP/1.1\r\n" + kHost + kClose + "\r\n", "200"},
      {"NUL in target", std::string("GET /hea\0lth HTTP/1.1\r\n", 23) + kHost + kClose + "\r\n", "400"},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\nConnection: close\n\n", "400"},
      {"HTTP/1.0 request", "GET /health HTTP/1.0\r\n\r\n", "200"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + kHost + kClose + "\r\n", "200"},
      {"asterisk target with GET", "GET * HTTP/1.1\r\n" + kHost + kClose + "\r\n", "400"},
      // Message framing: the ways a body length can be ambiguous.
      {"Content-Length then Transfer-Encoding", post("/health", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), "400"},
      {"Transfer-Encoding then Content-Length", post("/health", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), "400"},
      {"non-chunked Transfer-Encoding then Content-Length", post("/health", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), "400"},
      {"Transfer-Encoding not ending in chunked", post("/health", "Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"), "400"},
      // A coding the server does not apply is not read as if it were not there.
      {"gzip, then chunked", post("/health", "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), "501"},
      {"gzip and chunked in two fields", post("/health", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), "501"},
      {"chunked in capitals", post("/health", "Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n"), "200"},
      {"Transfer-Encoding gzip alone", post("/health", "Transfer-Encoding: gzip\r\n", "hello"), "400"},
      {"request smuggled in a body without a length", "POST /health HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n" + get("/nope"), "400"},
      {"two chunked Transfer-Encodings", post("/health", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), "400"},
      {"duplicate Content-Length, different", post("/health", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), "400"},
      {"duplicate Content-Length, equal", post("/health", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), "200|400"},
      {"Content-Length list, different", post("/health", "Content-Length: 5, 6\r\n", "hello!"), "400"},
      {"negative Content-Length", post("/health", "Content-Length: -1\r\n", ""), "400"},
      {"overflowing Content-Length", post("/health", "Content-Length: 99999999999999999999999\r\n", "x"), "400"},
      {"Content-Length with a plus sign", post("/health", "Content-Length: +5\r\n", "hello"), "400"},
      {"hexadecimal Content-Length", post("/health", "Content-Length: 0x5\r\n", "hello"), "400"},
      // A body is read only by a handler that asks for it (the admin API's issue here); a route
      // that does not (/health) answers without reading it and passes over what has arrived.
      {"valid chunked body", post("/admin/api-keys", kAdmin + "Transfer-Encoding: chunked\r\n",
                                  "5;ext=1\r\n{\"lab\r\n22\r\nel\":\"x\",\"permissions_users\":[\"u\"]}\r\n0\r\nX-Trailer: t\r\n\r\n"), "200"},
      {"chunk size not hexadecimal", post("/admin/api-keys", kAdmin + "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), "400"},
      {"overflowing chunk size", post("/admin/api-keys", kAdmin + "Transfer-Encoding: chunked\r\n", "fffffffffffffffff1\r\nhello\r\n0\r\n\r\n"), "400"},
      {"negative chunk size", post("/admin/api-keys", kAdmin + "Transfer-Encoding: chunked\r\n", "-5\r\nhello\r\n0\r\n\r\n"), "400"},
      {"chunk longer than its size", post("/admin/api-keys", kAdmin + "Transfer-Encoding: chunked\r\n", "5\r\nhelloXX\r\n0\r\n\r\n"), "400"},
      {"malformed chunks to a route that reads no body", post("/health", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), "200"},
      // Header syntax.
      {"NUL in a header value", get("/health", std::string("X-A: a\0b\r\n", 10)), "400"},
      {"bare CR in a header value", get("/health", "X-A: a\rb\r\n"), "400"},
      {"DEL in a header value", get("/health", "X-A: a\x7f" "b\r\n"), "400"},
      {"header line without a colon", get("/health", "NoColonHere\r\n"), "400"},
      {"space before the colon", get("/health", "X-A : b\r\n"), "400"},
      {"folded header line", get("/health", "X-A: a\r\n b\r\n"), "200|400"},
      {"bytes above 0x7f in a value", get("/health", "X-A: caf\xc3\xa9\xff\r\n"), "200|400"},
      // Sizes: the 1 MiB header block and single values beyond 64 KiB.
      {"header block just under 1 MiB", get("/health", "X-Big: " + underMiB + "\r\n"), "200"},
      {"header block just over 1 MiB", get("/health", "X-Big: " + overMiB + "\r\n"), "431"},
      {"many headers over 1 MiB", get("/health", manyHeaders), "431"},
      {"request line over 1 MiB", get("/health?q=" + overMiB), "431|400"},
      {"one header value over 64 KiB reaches the route", get("/db/query", "X-API-KEY: " + value70KiB + "\r\n"), "401"},
      // Several requests on one connection.
      {"pipelined requests", "GET /health HTTP/1.1\r\n" + kHost + "\r\n" + "POST /health HTTP/1.1\r\n" + kHost +
                                  "Content-Length: 2\r\n\r\n{}" + get("/nope"), "200,200,404"},
      {"pipelined, the second malformed", "GET /health HTTP/1.1\r\n" + kHost + "\r\nBAD\r\n\r\n", "200,400"},
      // 100 Continue goes only to a request whose body will be read, in any letter case.
      {"100-continue", post("/admin/api-keys", kAdmin + "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}"), "100,400"},
      {"100-Continue", post("/admin/api-keys", kAdmin + "Expect: 100-Continue\r\nContent-Length: 2\r\n", "{}"), "100,400"},
      {"100-continue to a route that reads no body", post("/health", "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}"), "200"},
      {"100-continue without a key", post("/kb/search", "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}"), "401"},
      // The client stops sending part-way and closes its side.
      {"body ends early", post("/admin/api-keys", kAdmin + "Content-Length: 100\r\n", "{\"query\":"), "", true},
      {"chunked body ends early", post("/admin/api-keys", kAdmin + "Transfer-Encoding: chunked\r\n", "40\r\n{\"query\":"), "", true},
      {"body ends early, refused before it is read", post("/kb/search", "Content-Length: 100\r\n", "{\"query\":"), "401", true},
      {"header block ends early", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: b", "", true},
      // The client ends its side after whole requests and waits (nc -N, some HTTP/1.0 clients):
      // the server answers what it finished before it noticed the end, then closes.
      {"whole request, then the client's side closed", "GET /health HTTP/1.1\r\n" + kHost + "\r\n", "200", true},
      {"unknown path, then the client's side closed", "GET /nope HTTP/1.1\r\n" + kHost + "\r\n", "404", true},
      {"pipelined requests, then the client's side closed",
       "GET /health HTTP/1.1\r\n" + kHost + "\r\nGET /db/query HTTP/1.1\r\n" + kHost + "\r\nGET /nope HTTP/1.1\r\n" + kHost + "\r\n",
       "200|200,401|200,401,404", true},
      // Targets.
      {"absolute-form target", get("http://example.com/health"), "200"},
      {"absolute-form, not canonical", get("http://example.com/kb/../health?x=1"), "301"},
      {"absolute-form without a path", get("http://example.com"), "301|404"},
      {"authority without a scheme", get("example.com/health"), "400"},
      {"bad percent escape", get("/he%zzlth"), "400"},
      {"percent escape cut short", get("/health%4"), "400"},
      {"escaped dot segments are names, not dot segments", get("/kb/%2e%2e/health"), "404"},
  };
}

TEST(MalformedHttp, EveryAnswerDocumentedAndTheServiceStaysUp) {
  ServiceProcess service(Env{{"ADMIN_API_KEY", kAdminKey}});
  ASSERT_TRUE(service.waitReady()) << service.log();
  const auto table = cases();
  int crashes = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const Exchange ex = exchange(service.port(), c.bytes, {.deadline = 20s, .halfClose = c.halfClose});
    const std::string seq = answerSequence(ex);
    EXPECT_TRUE(ex.closedByServer) << "the connection was left open: " << ex.describe();
    EXPECT_TRUE(oneOf(seq, c.expected)) << "answers \"" << seq << "\", expected \"" << c.expected << "\"; sent "
                                        << c.bytes.substr(0, 200) << "; " << ex.describe();
    if (service.waitExit(0ms)) {
      ++crashes;
      ADD_FAILURE() << "the service died: " << service.log();
      break;
    }
    auto health = request(service.port(), "GET", "/health");
    ASSERT_TRUE(health && health->status == 200) << "no /health answer after the case";
  }
  std::printf("resilience: malformed-http: %zu cases, %d crashes, /health answered after each\n", table.size(), crashes);
}

}  // namespace
}  // namespace kv::test
