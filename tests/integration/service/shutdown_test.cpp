// An orderly end on SIGTERM and SIGINT: upserts and searches under way all answered and stored,
// idle connections closed, new ones refused, the pool closed and exit status 0; the
// SHUTDOWN_TIMEOUT bound over what does not finish; a second signal ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "json/codec.hpp"
#include "service_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

StubBehaviour delayed(std::int64_t ms, std::string mode = "") {
  StubBehaviour b;
  b.delayMs = ms;
  b.mode = std::move(mode);
  return b;
}

// Threads that are joined however the test ends (a failed assertion returns early).
struct Clients {
  std::vector<std::thread> threads;
  ~Clients() { join(); }
  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

class Shutdown : public ServiceFixture {
 protected:
  void start(const std::string& timeout) {
    service = std::make_unique<ServiceProcess>(
        serviceEnv(kAdminKey, {{"DATABASE_URL", db->url()}, {"SHUTDOWN_TIMEOUT", timeout}}));
    ASSERT_TRUE(service->waitReady()) << service->log();
    auto r = request(service->port(), "POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", kAdminKey}},
                     R"({"label":"k","permissions_users":["alice"]})");
    ASSERT_TRUE(r && r->status == 200);
    key = json::parseValue(r->body)->asObject().at("api_key").asString();
  }
  // Polls the stub until it has been asked n times.
  bool stubAsked(std::size_t n) {
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      if (stub->requests().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<HttpResponse> upsert(int i) {
    return request(service->port(), "POST", "/kb/upsert", {{"X-API-KEY", key}},
                   R"({"collection":"notes","auto_chunk":true,"content":"text )" + std::to_string(i) + R"("})");
  }
  std::optional<HttpResponse> search(int i) {
    return request(service->port(), "POST", "/kb/search", {{"X-API-KEY", key}},
                   R"({"collection":"notes","query":"query )" + std::to_string(i) + R"("})");
  }

  std::unique_ptr<ServiceProcess> service;
  std::string key;
};

TEST_F(Shutdown, RequestsUnderWayAreAnsweredThenTheProcessExitsWith0) {
  start("30");
  // A keep-alive connection that has had its answer and now waits for a next request.
  const int idle = connectLoopback(service->port());
  ASSERT_GE(idle, 0);
  const std::string ask = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(idle, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  char buf[4096];
  ASSERT_GT(::read(idle, buf, sizeof buf), 0);

  // Long enough that, even on a loaded machine, every request still waits when the idle
  // connection's close is seen.
  stub->behave(delayed(3000));
  constexpr int kEach = 6;
  std::vector<std::optional<HttpResponse>> answers(2 * kEach);
  std::atomic<int> answered{0};
  Clients clients;
  for (int i = 0; i < kEach; ++i) {
    clients.threads.emplace_back([&, i] {
      answers[i] = upsert(i);
      ++answered;
    });
    clients.threads.emplace_back([&, i] {
      answers[kEach + i] = search(i);
      ++answered;
    });
  }
  ASSERT_TRUE(stubAsked(2 * kEach));  // every request is waiting for its vector
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);

  // The idle connection is closed at once, and no new one is taken.
  timeval wait{3, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::read(idle, buf, sizeof buf), 0);
  ::close(idle);
  EXPECT_EQ(answered, 0) << "the idle connection waited for the requests under way";
  bool refused = false;
  for (const auto end = Clock::now() + 10s; !refused && Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    const int fd = connectLoopback(service->port());
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(refused);

  clients.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i < kEach ? "upsert " + std::to_string(i) : "search " + std::to_string(i - kEach));
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->status, 200) << answers[i]->body;
    EXPECT_EQ(answers[i]->header("Connection"), "close");
  }
  EXPECT_EQ(service->waitExit(40s), 0) << service->log();
  EXPECT_LT(Clock::now() - signalled, 30s);  // once the answers are out, before SHUTDOWN_TIMEOUT
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), std::to_string(kEach));
  const std::string log = service->log();
  EXPECT_NE(log.find("Korvane API shutting down on SIGTERM\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Korvane API stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SHUTDOWN_TIMEOUT passed"), std::string::npos) << log;
  // The pool was closed: the service's sessions are gone from the server.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            "0");
}

TEST_F(Shutdown, WhatDoesNotFinishWithinTheBoundIsCutOff) {
  start("1");
  stub->behave(delayed(0, "hang"));
  std::optional<HttpResponse> answer;
  Clients client;
  client.threads.emplace_back([&] { answer = upsert(0); });
  ASSERT_TRUE(stubAsked(1)) << service->log() << (answer ? answer->raw : "none");
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(service->pid(), SIGINT), 0);
  EXPECT_EQ(service->waitExit(30s), 0) << service->log();
  // The bound exactly from below; from above, loosely, for a loaded machine.
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  client.join();
  EXPECT_FALSE(answer && answer->status != 0) << answer->raw;
  EXPECT_NE(service->log().find("shutdown: SHUTDOWN_TIMEOUT passed; the requests still under way are cut off\n"),
            std::string::npos)
      << service->log();
}

TEST_F(Shutdown, ASecondSignalEndsTheProcessAtOnce) {
  start("30");
  stub->behave(delayed(0, "hang"));
  Clients client;
  client.threads.emplace_back([&] { upsert(0); });
  ASSERT_TRUE(stubAsked(1));
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  ASSERT_TRUE(service->waitLog("Korvane API shutting down on SIGTERM"));
  const auto again = Clock::now();
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->waitExit(20s), 128 + SIGTERM);
  EXPECT_LT(Clock::now() - again, 10s);  // far from the 30 s SHUTDOWN_TIMEOUT
  client.join();
}

TEST(ShutdownSetting, AnUnusableTimeoutEndsTheStart) {
  ServiceProcess s(Env{{"ADMIN_API_KEY", kAdminKey}, {"SHUTDOWN_TIMEOUT", "2.5"}});
  EXPECT_EQ(s.waitExit(10s), 1);
  EXPECT_NE(s.log().find("SHUTDOWN_TIMEOUT must be a positive integer, got \"2.5\"\n"), std::string::npos) << s.log();
}

}  // namespace
}  // namespace kv::test
