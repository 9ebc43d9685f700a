// What requests can make the service hold: bodies are refused, or answered without being read,
// before they are buffered, a vector-heavy body costs little more than its own size, and what a
// burst of large bodies took is given back once it is over, the database connections' buffers
// that a large batch grew included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "admin_client.hpp"
#include "stub_process.hpp"
#include "test_database.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;


double mib(std::size_t kib) { return static_cast<double>(kib) / 1024; }

// A query_embedding of random components filling about `bytes` of JSON.
std::string randomVector(std::size_t bytes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::string vector = "[";
  char number[32];
  while (vector.size() < bytes) {
    std::snprintf(number, sizeof number, "%s%.8f", vector.size() > 1 ? "," : "", unit(rng));
    vector += number;
  }
  return vector + "]";
}

class RequestBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<TestDatabase>(3);
    service = std::make_unique<WatchedService>(withSmallQuarantine(
        Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db->url()}, {"EMBEDDING_DIM", "3"}}));
    key = issueKey(service->port(), kAdminKey, {"u"}).text;
  }

  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<WatchedService> service;
  std::string key;
};

TEST_F(RequestBounds, BodiesBeyondTheBoundOrNotAskedForAreNotBuffered) {
  const std::string mebibyte(1 << 20, 'a');
  std::string someBody;
  for (int i = 0; i < 4; ++i) someBody += mebibyte;
  std::string chunked;
  for (int i = 0; i < 20; ++i) chunked += "100000\r\n" + mebibyte + "\r\n";
  const std::string declared = "Content-Length: 536870912\r\n";  // 512 MiB, of which 4 MiB come
  struct Case {
    std::string name, head, body;
    int status;
    std::string answer;  // empty: not compared
  } cases[] = {
      {"512 MiB to /health, no key needed", "POST /health HTTP/1.1\r\nHost: x\r\n" + declared, someBody, 200, ""},
      {"512 MiB to /kb/search without a key", "POST /kb/search HTTP/1.1\r\nHost: x\r\n" + declared, someBody, 401,
       R"({"error":"missing api key","code":"unauthorized"})"},
      {"512 MiB to /kb/search with a key", "POST /kb/search HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + key + "\r\n" + declared,
       someBody, 413, R"({"error":"request body is too large","code":"body_too_large"})"},
      {"100-continue beyond the bound gets no 100", "POST /kb/upsert HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nX-API-KEY: " +
       key + "\r\n" + declared, "", 413, R"({"error":"request body is too large","code":"body_too_large"})"},
      {"20 MiB chunked to /kb/upsert with a key", "POST /kb/upsert HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-API-KEY: " +
       key + "\r\n", chunked, 413, R"({"error":"request body is too large","code":"body_too_large"})"},
  };
  const ProcessFigures before = service->figures();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeOptions options;
    options.deadline = 20s;
    const Exchange ex = exchange(service->port(), c.head + "\r\n" + c.body, options);
    auto r = ex.response();
    ASSERT_TRUE(r) << ex.describe();
    EXPECT_EQ(r->status, c.status) << ex.describe();
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
    EXPECT_TRUE(ex.closedByServer) << ex.describe();
    EXPECT_EQ(ex.received.find("100 Continue"), std::string::npos);
  }
  const ProcessFigures after = service->figures();
  std::printf("resilience: body-bounds: %zu requests declaring 512 MiB or sending 20 MiB chunked, resident %.1f -> %.1f MiB, peak %.1f MiB\n",
              std::size(cases), mib(before.rssKiB), mib(after.rssKiB), mib(after.peakRssKiB));
  // Only the 16 MiB the chunked body was allowed, at most, was ever held.
  EXPECT_LT(after.peakRssKiB, before.peakRssKiB + 48 * 1024);
  EXPECT_TRUE(service->alive());
}

TEST_F(RequestBounds, AVectorBodyCostsLittleMoreThanItsSize) {
  const std::string body = R"({"query":"q","collection":"c","query_embedding":)" + randomVector(8u << 20) + "}";
  const ProcessFigures before = service->figures();
  auto r = request(service->port(), "POST", "/kb/search", {{"X-API-KEY", key}}, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"error":"query_embedding must be length 3","code":"invalid_request"})");
  const ProcessFigures after = service->figures();
  const double grown = mib(after.peakRssKiB - std::min(after.peakRssKiB, before.peakRssKiB));
  const double size = static_cast<double>(body.size()) / (1 << 20);
  std::printf("resilience: vector-body: %.1f MiB body, peak resident memory +%.1f MiB (%.2fx the body)\n", size, grown,
              grown / size);
  EXPECT_LE(grown, 4 * size);
}

// A burst of large bodies, each decoded whole and then refused (so the database stays untouched):
// 1000-chunk batches of 8 KB texts whose last chunk lacks its content, and searches with an 8 MB
// vector. Once the burst is over, resident memory comes back near where it was before.
TEST_F(RequestBounds, MemoryTakenByABurstIsGivenBack) {
  std::string batch = R"({"collection":"c","chunks":[)";
  const std::string text(8000, 't');
  for (int i = 0; i < 999; ++i) {
    batch += R"({"content":")" + text + std::to_string(i) + R"(","embedding":[0.1,0.2,0.3],"metadata":{"n":)" +
             std::to_string(i) + "}},";
  }
  batch += R"({"embedding":[0.1,0.2,0.3]}]})";
  const std::string search = R"({"query":"q","collection":"c","query_embedding":)" + randomVector(8u << 20) + "}";
  struct Kind {
    std::string path, body, answer;
  } kinds[] = {
      {"/kb/upsert-batch", batch, R"({"error":"chunks[999]: content is required","code":"invalid_request"})"},
      {"/kb/search", search, R"({"error":"query_embedding must be length 3","code":"invalid_request"})"},
  };
  const auto send = [&](const Kind& kind) {
    const auto r = request(service->port(), "POST", kind.path, {{"X-API-KEY", key}}, kind.body);
    return r && r->body == kind.answer;
  };
  for (const auto& kind : kinds) ASSERT_TRUE(send(kind)) << kind.path;  // what any client would leave behind
  const ProcessFigures before = service->figures();

  constexpr int kClients = 16, kEach = 3;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) answered += send(kinds[(c + i) % 2]) ? 1 : 0;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kEach);
  const ProcessFigures burst = service->figures();

  // Given back after a quiet second (polled with room for a loaded machine): at most a fifth of
  // what the burst took stays, or 16 MiB. Kept all along, it was more than a quarter.
  const std::size_t taken = burst.peakRssKiB - std::min(burst.peakRssKiB, before.rssKiB);
  const std::size_t bound = before.rssKiB + std::max<std::size_t>(16 * 1024, taken / 5);
  ProcessFigures after = service->figures();
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       after.rssKiB > bound && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    after = service->figures();
  }
  std::printf("resilience: memory-after-burst: %d clients x %d requests of %.1f-%.1f MiB bodies: resident %.1f MiB before, "
              "%.1f MiB at the end of the burst (peak %.1f MiB), %.1f MiB after\n",
              kClients, kEach, static_cast<double>(search.size()) / (1 << 20), static_cast<double>(batch.size()) / (1 << 20),
              mib(before.rssKiB), mib(burst.rssKiB), mib(burst.peakRssKiB), mib(after.rssKiB));
  EXPECT_LE(after.rssKiB, bound) << "resident memory stayed at " << describe(after) << ", from " << describe(before);
  EXPECT_TRUE(service->alive());
}

// A stored batch of 1.6 MB of text grows the buffer of the database connection it runs on for
// that connection's life; once large requests stop, that connection is closed and the pool opens
// a new one on demand. Connections that carried only small statements stay open through the same
// return of memory (after a large body refused before any statement).
TEST_F(RequestBounds, APooledConnectionThatCarriedALargeBatchIsClosedOnceQuiet) {
  const auto poolConnections = [&] { return metricValue(service->port(), kAdminKey, "korvane_db_pool_connections"); };
  const auto listed = [&] {
    const auto r = request(service->port(), "GET", "/collections", {{"X-API-KEY", key}});
    return r && r->status == 200;
  };
  // Past the quiet second that the check waits for, with room for a loaded machine.
  const auto untilFewerThan = [&](long open) {
    long now = poolConnections();
    for (const auto end = std::chrono::steady_clock::now() + 30s; now >= open && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      now = poolConnections();
    }
    return now;
  };
  ASSERT_TRUE(listed());
  const long small = poolConnections();
  ASSERT_GE(small, 1);
  const auto refused = request(service->port(), "POST", "/kb/search", {{"X-API-KEY", key}},
                               R"({"query":"q","collection":"c","query_embedding":)" + randomVector(1u << 20) + "}");
  ASSERT_TRUE(refused && refused->status == 400);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(poolConnections(), small) << "a connection of small statements was closed";

  std::string batch = R"({"collection":"large","chunks":[)";
  const std::string text(8000, 't');
  for (int i = 0; i < 200; ++i) batch += std::string(i ? "," : "") + R"({"content":")" + text + R"(","embedding":[0.1,0.2,0.3]})";
  batch += "]}";
  const auto stored = request(service->port(), "POST", "/kb/upsert-batch", {{"X-API-KEY", key}}, batch);
  ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->raw : "no answer");
  const long withLarge = poolConnections();
  const long after = untilFewerThan(withLarge);
  std::printf("resilience: pool-after-large-batch: %ld pooled connections after small statements, %ld after a %.1f MiB "
              "batch, %ld once quiet\n",
              small, withLarge, static_cast<double>(batch.size()) / (1 << 20), after);
  EXPECT_LT(after, withLarge);
  EXPECT_TRUE(listed());
}

}  // namespace
}  // namespace kv::test
