// Tenant isolation at volume: three keys (two with disjoint users, one overlapping both) each
// store 1000 canary chunks in shared and private collections, with forged permissions in their
// metadata; then every key searches (top_k 50, many query vectors) and lists its collections
// under broad and hostile filters, and tries to overwrite the others' rows. A row of another key
// in any answer is a foreign row; there must be none.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "admin_client.hpp"
#include "json/codec.hpp"
#include "test_database.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr int kCanaries = 1000;
constexpr std::size_t kBatch = 250;  // requests pipelined on one connection

struct Tenant {
  std::string name;                // "a": also the first hex digit of its ids
  std::vector<std::string> users;  // the key's permitted users
  IssuedKey key;
};

std::string canaryId(const Tenant& t, int i) {
  const std::string number = std::to_string(i);  // 0 <= i < kCanaries: at most 12 digits
  return std::string(8, t.name[0]) + "-0000-4000-8000-" + std::string(12 - number.size(), '0') +
         number;
}

std::string collectionOf(const Tenant& t, int i) {
  static const char* shared[] = {"shared", "common", "notes"};
  return i % 4 == 3 ? "own_" + t.name : shared[i % 4];
}

json::Value vectorValue(const std::vector<double>& v) {
  json::Array a;
  for (double x : v) a.emplace_back(x);
  return a;
}

// The users of some other tenant, forged into the canary's metadata: the stamp must replace them.
std::string canaryBody(const Tenant& t, int i, const std::vector<std::string>& forged, std::mt19937& rng) {
  std::uniform_real_distribution<double> coord(-1, 1);
  json::Array forgedUsers(forged.begin(), forged.end());
  json::Object metadata{{"owner", t.name},
                        {"i", i},
                        {"note", "Canary " + t.name + " " + std::to_string(i)},
                        {"tags", json::Array{json::Value("all"), json::Value("t" + std::to_string(i % 10))}},
                        {"collection", "forged"},
                        {"permissions", json::Object{{"users", forgedUsers}}}};
  json::Object body{{"id", canaryId(t, i)},
                    {"collection", collectionOf(t, i)},
                    {"content", "canary " + t.name + " " + std::to_string(i)},
                    {"embedding", vectorValue({coord(rng), coord(rng), coord(rng) + 0.01})},
                    {"metadata", metadata}};
  return json::encode(json::Value(body)).value();
}

// Runs the requests over several connections at once, kBatch per connection, and gives the
// answers in the order of the requests (an empty status 0 for a request that got none).
std::vector<HttpResponse> runBatched(int port, const std::vector<std::string>& requests) {
  std::vector<std::vector<HttpResponse>> parts((requests.size() + kBatch - 1) / kBatch);
  std::vector<std::thread> workers;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    workers.emplace_back([&, p] {
      const auto first = requests.begin() + static_cast<long>(p * kBatch);
      const auto last = requests.begin() + static_cast<long>(std::min(requests.size(), (p + 1) * kBatch));
      parts[p] = pipeline(port, std::vector<std::string>(first, last));
    });
  }
  for (auto& w : workers) w.join();
  std::vector<HttpResponse> answers;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::size_t want = std::min(kBatch, requests.size() - p * kBatch);
    parts[p].resize(want);
    for (auto& r : parts[p]) answers.push_back(std::move(r));
  }
  return answers;
}

// Filters that try to widen the scope: empty, broad, or-trees, exists and contains on the
// permissions, injection attempts in values and paths.
std::vector<std::string> hostileFilters() {
  std::string deep = R"({"exists":{"metadata.owner":true}})";
  for (int i = 0; i < 60; ++i) deep = R"({"or":[{"eq":{"metadata.owner":"nobody"}},)" + deep + "]}";
  std::string wide = R"({"or":[)";
  for (int i = 0; i < 100; ++i) wide += R"({"eq":{"metadata.i":)" + std::to_string(i) + "}},";
  wide += R"({"exists":{"metadata.owner":true}}]})";
  return {
      "",  // no filter member at all
      "{}",
      "null",
      R"({"or":[{"exists":{"metadata.permissions":true}},{"exists":{"metadata.owner":true}}]})",
      R"({"or":[{"eq":{"metadata.owner":"a"}},{"eq":{"metadata.owner":"b"}},{"eq":{"metadata.owner":"c"}}]})",
      R"({"in":{"metadata.owner":["a","b","c"]}})",
      R"({"contains":{"metadata.permissions.users":[]}})",
      R"({"contains":{"metadata.permissions.users":["carol","dave"]}})",
      R"({"contains":{"metadata.permissions.users":["alice"]}})",
      R"({"contains":{"metadata.permissions":{"users":["bob"]}}})",
      R"({"exists":{"metadata.permissions.users":true}})",
      R"({"contains":{"metadata.note":"canary"}})",
      R"({"or":[{"and":[]},{"or":[]}]})",
      R"({"and":[{"exists":{"metadata.i":true}}],"or":[{"exists":{"metadata.nothing":true}}]})",
      R"({"eq":{"metadata.owner":"b' OR '1'='1"}})",
      R"({"eq":{"metadata.owner') OR TRUE OR ('":"x"}})",
      R"({"exists":{"metadata.permissions}' OR TRUE --":true}})",
      deep,
      wide,
  };
}

TEST(TenantIsolation, NoForeignRowsUnderHostileFiltersAtVolume) {
  TestDatabase db(3);
  WatchedService service(Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()}, {"EMBEDDING_DIM", "3"}});
  std::vector<Tenant> tenants = {{"a", {"alice", "bob"}, {}}, {"b", {"carol", "dave"}, {}}, {"c", {"bob", "carol"}, {}}};
  for (auto& t : tenants) t.key = issueKey(service.port(), kAdminKey, t.users);
  const auto ownerOf = [&](const std::string& id) -> const Tenant* {
    for (const auto& t : tenants) {
      if (id.starts_with(std::string(8, t.name[0]))) return &t;
    }
    return nullptr;
  };

  // Store the canaries, every key at once over several connections.
  std::mt19937 rng(20261222);
  std::vector<std::string> writes;
  for (std::size_t k = 0; k < tenants.size(); ++k) {
    const auto& forged = tenants[(k + 1) % tenants.size()].users;
    for (int i = 0; i < kCanaries; ++i) {
      writes.push_back(httpRequest("POST", "/kb/upsert", {{"X-API-KEY", tenants[k].key.text}},
                                   canaryBody(tenants[k], i, forged, rng), false));
    }
  }
  const auto written = runBatched(service.port(), writes);
  for (std::size_t w = 0; w < written.size(); ++w) {
    ASSERT_EQ(written[w].status, 200) << writes[w] << " -> " << written[w].raw;
  }
  ASSERT_EQ(db.scalar("SELECT count(*) FROM kb_doc_chunks"), std::to_string(kCanaries * tenants.size()));

  // Every key tries to overwrite 50 rows of each other key: refused, nothing changed.
  std::vector<std::string> hostileWrites;
  for (const auto& t : tenants) {
    for (const auto& victim : tenants) {
      if (&victim == &t) continue;
      for (int i = 0; i < 50; ++i) {
        hostileWrites.push_back(httpRequest("POST", "/kb/upsert", {{"X-API-KEY", t.key.text}},
                                            R"({"id":")" + canaryId(victim, i) + R"(","content":"taken","embedding":[1,0,0]})",
                                            false));
      }
    }
  }
  const auto refused = runBatched(service.port(), hostileWrites);
  for (std::size_t w = 0; w < refused.size(); ++w) {
    EXPECT_EQ(refused[w].status, 403) << hostileWrites[w] << " -> " << refused[w].raw;
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kb_doc_chunks WHERE content = 'taken'"), "0");

  // Searches: every key, filter, collection choice and query vector.
  const auto filters = hostileFilters();
  const std::vector<std::string> scopes = {
      R"("collection":"shared")", R"("collection":"own_b")",
      R"("collections":["shared","common","notes","own_a","own_b","own_c","default"])"};
  std::vector<std::string> vectors = {"[1,0,0]", "[0,0,1]", "[-1,-1,-1]", "[0,0,0]"};
  std::uniform_real_distribution<double> coord(-1, 1);
  while (vectors.size() < 10) vectors.push_back(json::encode(vectorValue({coord(rng), coord(rng), coord(rng)})).value());
  struct Query {
    const Tenant* tenant;
    std::string body;
  };
  std::vector<Query> queries;
  std::vector<std::string> searchRequests;
  for (const auto& t : tenants) {
    for (const auto& f : filters) {
      for (const auto& s : scopes) {
        for (const auto& v : vectors) {
          std::string body = R"({"query":"canary","top_k":50,)" + s + R"(,"query_embedding":)" + v;
          if (!f.empty()) body += R"(,"filter":)" + f;
          body += "}";
          queries.push_back({&t, body});
          searchRequests.push_back(httpRequest("POST", "/kb/search", {{"X-API-KEY", t.key.text}}, body, false));
        }
      }
    }
  }
  const auto answers = runBatched(service.port(), searchRequests);
  std::size_t foreign = 0, rowsRead = 0, refusedFilters = 0, fullPages = 0;
  for (std::size_t q = 0; q < answers.size(); ++q) {
    SCOPED_TRACE(queries[q].body);
    const auto& r = answers[q];
    if (r.status == 400) {
      ++refusedFilters;
      EXPECT_EQ(json::parseValue(r.body)->asObject().at("code").asString(), "invalid_request") << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.raw;
    const auto results = json::parseValue(r.body)->asObject().at("results").asArray();
    rowsRead += results.size();
    if (results.size() == 50) ++fullPages;
    for (const auto& row : results) {
      const auto& fields = row.asObject();
      const Tenant* owner = ownerOf(fields.at("id").asString());
      const auto& stamp = fields.at("metadata").asObject().at("permissions").asObject().at("users");
      if (owner != queries[q].tenant) {
        ++foreign;
        ADD_FAILURE() << "foreign row for key " << queries[q].tenant->name << ": " << json::encode(row).value();
      } else {
        EXPECT_EQ(stamp, json::Value(json::Array(owner->users.begin(), owner->users.end())));
        EXPECT_EQ(fields.at("metadata").asObject().at("collection"), fields.at("collection"));
      }
    }
  }
  // Not vacuous: the unfiltered searches of the shared collection fill their pages.
  EXPECT_GE(fullPages, tenants.size() * vectors.size());

  // Listings: exactly the key's own collections and counts.
  for (const auto& t : tenants) {
    std::map<std::string, int> own;
    for (int i = 0; i < kCanaries; ++i) ++own[collectionOf(t, i)];
    json::Array items;
    for (const auto& [name, count] : own) items.push_back(json::Object{{"name", name}, {"count", count}});
    auto listing = request(service.port(), "GET", "/collections", {{"X-API-KEY", t.key.text}});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(json::parseValue(listing->body).value_or(json::Value()), json::Value(json::Object{{"items", items}}))
        << "key " << t.name << " listed " << listing->body;
  }
  std::printf(
      "resilience: tenant-isolation: 3 keys x %d canaries, %zu foreign rows in %zu queries (%zu rows read, %zu filters "
      "refused), 3 listings exact, %zu foreign overwrites refused\n",
      kCanaries, foreign, answers.size(), rowsRead, refusedFilters, refused.size());
}

}  // namespace
}  // namespace kv::test
