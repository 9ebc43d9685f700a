// Faults of the embedding service, against the stub (and, for a body that trickles in, a small
// server of this test's own): accepted but silent, stalled after the head, a slow body, a body cut
// off, 500, a wrong dimension, a body that is not JSON and a 20 MB body. Every search and upsert
// that needs a vector must end with the documented embedding_failed answer, those of the faults
// that never finish an answer no sooner than the call's 15 s deadline, and all of them within that
// deadline and a margin for a slow machine; the service's resident memory must stay bounded. The
// faults run side by side, one service each.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "admin_client.hpp"
#include "json/codec.hpp"
#include "stub_process.hpp"
#include "test_database.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

const std::string kReadDeadline = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
// The embedding call's deadline, and the latest a request may end: what the rest of the request
// adds (a 20 MB answer is decoded after its call) is stretched several-fold on a small or loaded
// machine, but a call that the deadline did not end would run to the client's own.
constexpr auto kCallDeadline = 15s;
constexpr auto kLatest = kCallDeadline + 10s;
constexpr auto kClientDeadline = kLatest + 15s;

// An embedding server whose answers trickle in: the head at once, then the body one byte every
// 200 ms, longer in all than the 15 s the service waits. Serves any number of connections until
// destroyed.
class TricklingServer {
 public:
  TricklingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the trickling server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TricklingServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { trickle(fd); });
    }
  }
  void trickle(int fd) {
    const std::string body = R"([{"embedding":[[0.1,0.2,0.3]]}])" + std::string(100, ' ');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (std::size_t i = 0; open && i < body.size() && !stop_; ++i) {
      std::this_thread::sleep_for(200ms);
      open = ::send(fd, body.data() + i, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

struct Fault {
  std::string name;
  std::function<StubBehaviour()> behaviour;  // empty: the trickling server
  // The expected message; "%URL%" stands for the embedding endpoint.
  std::string message;
  bool endsByTheDeadline = false;  // no whole answer ever comes
  int calls = 1;                   // rounds of one search and one upsert, one after another
};

// About 20 MB: a row of 4 million numbers, which the service reads and decodes whole.
constexpr std::size_t kHugeDim = 4'000'000;

std::string hugeBody() {
  std::string body = R"([{"embedding":[[)";
  body.reserve(kHugeDim * 5 + 32);
  for (std::size_t i = 1; i < kHugeDim; ++i) body += "0.25,";
  return body + "0.25]]}]";
}

std::vector<Fault> faults() {
  const auto with = [](auto set) {
    return [set] {
      StubBehaviour b;
      set(b);
      return b;
    };
  };
  return {
      {"accepted but silent", with([](StubBehaviour& b) { b.mode = "hang"; }),
       "Post \"%URL%\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)", true},
      {"stalled after the head", with([](StubBehaviour& b) { b.mode = "stall"; }), kReadDeadline, true},
      {"slow body", {}, kReadDeadline, true},
      {"body cut off", with([](StubBehaviour& b) { b.mode = "truncate"; }), "unexpected EOF"},
      {"status 500", with([](StubBehaviour& b) { b.status = 500; }), "llama.cpp embedding request failed with status 500"},
      {"wrong dimension", with([](StubBehaviour& b) { b.dim = 5; }), "embedding dimension mismatch: got 5, expected 3"},
      {"not JSON", with([](StubBehaviour& b) { b.body = "<html>busy</html>"; }),
       "invalid character '<' looking for beginning of value"},
      {"20 MB body", with([](StubBehaviour& b) { b.body = hugeBody(); }),
       "embedding dimension mismatch: got " + std::to_string(kHugeDim) + ", expected 3", false, 3},
  };
}

struct FaultRun {
  std::vector<std::string> failures;
  std::chrono::milliseconds longest{0};
  int documented = 0;  // calls answered with the fault's envelope in time
  ProcessFigures before, after;
};

// One fault against a service of its own: a warm-up call, the figures, the faulty calls.
void runFault(const Fault& fault, const std::string& dbUrl, FaultRun& out) {
  std::optional<StubEmbeddingServer> stub;
  std::optional<TricklingServer> trickling;
  if (fault.behaviour) {
    StubEmbeddingServer::Options options;
    options.dim = 3;
    stub.emplace(options);
  } else {
    trickling.emplace();
  }
  const std::string base = stub ? stub->baseURL() : trickling->baseURL();
  WatchedService service(withSmallQuarantine(
      Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", dbUrl}, {"EMBEDDING_DIM", "3"}, {"LLAMA_CPP_URL", base}}));
  const IssuedKey key = issueKey(service.port(), kAdminKey, {"u"});
  const auto call = [&](bool upsert) {
    const std::string body = upsert ? R"({"id":"eeeeeeee-0000-4000-8000-000000000001","content":"text"})"
                                     : R"({"query":"text","collection":"default"})";
    return exchange(service.port(), httpRequest("POST", upsert ? "/kb/upsert" : "/kb/search", {{"X-API-KEY", key.text}}, body),
                    {.deadline = kClientDeadline});
  };
  if (stub) {
    const auto warm = call(false).response();
    if (!warm || warm->status != 200) out.failures.push_back("the warm-up search failed: " + (warm ? warm->raw : "no answer"));
    stub->behave(fault.behaviour());
  }
  out.before = service.figures();
  std::string expected = fault.message;
  if (const auto at = expected.find("%URL%"); at != std::string::npos) expected.replace(at, 5, base + "/embedding");
  const std::string envelope = R"({"error":)" + json::encode(json::Value(expected)).value() + R"(,"code":"embedding_failed"})";
  for (int round = 0; round < fault.calls; ++round) {
    Exchange answers[2];
    std::thread upsert([&] { answers[1] = call(true); });
    answers[0] = call(false);
    upsert.join();
    for (const auto& a : answers) {
      out.longest = std::max(out.longest, a.elapsed);
      const auto r = a.response();
      const bool answered = r && r->status == 400 && r->body == envelope;
      if (!answered) out.failures.push_back("expected 400 " + envelope + ", got " + a.describe());
      const bool early = fault.endsByTheDeadline && a.elapsed < kCallDeadline;
      const bool late = a.elapsed > kLatest;
      if (early) out.failures.push_back("the call ended after " + std::to_string(a.elapsed.count()) + " ms, before the deadline");
      if (late) out.failures.push_back("the call took " + std::to_string(a.elapsed.count()) + " ms");
      if (answered && !early && !late) ++out.documented;
    }
  }
  out.after = service.figures();
  if (!service.alive()) out.failures.push_back("the service died: " + service.log());
}

TEST(EmbeddingFaults, EveryCallEndsWithTheDocumentedErrorAndMemoryStaysBounded) {
  TestDatabase db(3);
  createKeyTable(db.url());
  const auto table = faults();
  std::vector<FaultRun> runs(table.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < table.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        runFault(table[i], db.url(), runs[i]);
      } catch (const std::exception& e) {
        runs[i].failures.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();

  std::string figures;
  int calls = 0, documented = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    calls += 2 * table[i].calls;  // an upsert and a search a round, also where a run broke off early
    documented += runs[i].documented;
    SCOPED_TRACE(table[i].name);
    for (const auto& f : runs[i].failures) ADD_FAILURE() << f;
    // A 20 MB body is read and decoded whole; what must not stay is memory of the size of those
    // bodies once the calls are over.
    const long grown = static_cast<long>(runs[i].after.rssKiB) - static_cast<long>(runs[i].before.rssKiB);
    EXPECT_LT(grown, 64 * 1024) << "resident memory grew from " << describe(runs[i].before) << " to " << describe(runs[i].after);
    char line[200];
    std::snprintf(line, sizeof line, "; %s: longest %.1f s, RSS %+.1f MiB", table[i].name.c_str(),
                  static_cast<double>(runs[i].longest.count()) / 1000, static_cast<double>(grown) / 1024);
    figures += line;
  }
  // The line says what happened, not what was hoped for: a run with stray answers counts them.
  const std::string outcome = documented == calls
                                  ? "every call ended with embedding_failed in time"
                                  : std::to_string(documented) + " of " + std::to_string(calls) +
                                        " calls ended with embedding_failed in time";
  std::printf("resilience: embedding-faults: %zu faults, %s%s\n", table.size(), outcome.c_str(), figures.c_str());
}

}  // namespace
}  // namespace kv::test
