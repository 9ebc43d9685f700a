// The ways a vector ranking reaches its rows, each against the answers of the same requests on the
// table without an HNSW index (an exact scan), byte for byte: the exact scan of a filter few rows
// pass, the full-precision index, the half-precision and bit indexes with their candidates ordered
// by the full vectors; and the service following an index that an operator builds and drops while
// it runs.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kb_fixture.hpp"

namespace kv::test {
namespace {

// Rows 1 to n of "notes" at distinct distances from any query: 1 % of them "rare", every 50th
// (from 7) bob's, the others alice's.
void fill(TestDatabase& db, int n) {
  db.exec(R"sql(
INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
SELECT md5(i::text)::uuid, md5(i::text)::uuid, 0, 'notes', 'row ' || i,
       jsonb_build_object('rare', i % 100 = 0, 'i', i, 'permissions',
                          jsonb_build_object('users', CASE WHEN i % 50 = 7 THEN '["bob"]'::jsonb ELSE '["alice"]'::jsonb END)),
       ('[' || cos(i) || ',' || sin(i) || ',' || cos(i * 0.37) || ']')::vector
FROM generate_series(1, $1::int) AS i
)sql",
          {std::to_string(n)});
  db.exec("ANALYZE kb_doc_chunks");
}

// Settings under which any index scan that the planner can take is taken, and a walk of the HNSW
// graph that visits only a few rows: a filtered ranking through the index comes back short, so
// only the exact path gives the full answer under a filter few rows pass.
const std::vector<std::string> kIndexOnly = {"enable_seqscan = off", "enable_bitmapscan = off", "enable_sort = off",
                                              "hnsw.max_scan_tuples = 1"};

class SearchPaths : public Kb {
 protected:
  void SetUp() override {
    Kb::SetUp();
    alice = issue({"alice"});
    bob = issue({"bob"});
  }
  struct Asked {
    const std::string* key;
    std::string body;
  };
  std::vector<std::string> answers(const std::vector<Asked>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      auto answer = call(*r.key, "/kb/search", r.body);
      EXPECT_EQ(answer.status, 200) << r.body << " -> " << answer.body;
      out.push_back(answer.body);
    }
    return out;
  }
  static std::string body(const std::string& rest) {
    return R"({"query":"row","collection":"notes","query_embedding":[0.3,-0.5,0.8],)" + rest + "}";
  }
  std::string alice, bob;
};

TEST_F(SearchPaths, ExactAndIndexPathsAnswerAsTheScanWithoutAnIndex) {
  fill(*db, 3000);
  const std::vector<Asked> requests = {
      {&alice, body(R"("top_k":10,"filter":{"eq":{"metadata.rare":true}})")},               // 30 rows pass: exact
      {&alice, body(R"("top_k":50,"filter":{"eq":{"metadata.rare":true}},"min_score":0.2)")},
      {&bob, body(R"("top_k":50,"filter":{"lt":{"metadata.i":2000}})")},                    // the scope leaves 40
      {&alice, body(R"("top_k":10,"mode":"hybrid","filter":{"eq":{"metadata.rare":true}})")},
      {&alice, body(R"("top_k":10,"filter":{"lt":{"metadata.i":2500}})")},                  // 2 450 rows pass: the index
      {&alice, body(R"("top_k":10,"mode":"hybrid","filter":{"gt":{"metadata.i":100}})")},
      {&alice, body(R"("top_k":10)")},
  };
  const auto scanned = answers(requests);
  db->apply("hnsw.sql");
  setDatabaseDefaults(kIndexOnly, {{"EXACT_SEARCH_ROWS", "100"}});
  const auto now = answers(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(now[i], scanned[i]) << requests[i].body;
  EXPECT_TRUE(indexScanned(*db, "kb_doc_chunks_embedding_hnsw_idx", [&] { answers({requests.back()}); }));
}

// 200 rows, top_k 50: the candidates (100 through halfvec, 200 through bit) cover what the exact
// answer needs, so their full vectors' order is that answer.
TEST_F(SearchPaths, QuantizedIndexesGiveTheExactAnswer) {
  fill(*db, 200);
  const std::vector<Asked> requests = {
      {&alice, body(R"("top_k":50)")},
      {&alice, body(R"("top_k":50,"min_score":0.3)")},
      {&alice, body(R"("top_k":12,"mode":"hybrid")")},
  };
  const auto scanned = answers(requests);
  for (const char* kind : {"halfvec", "bit"}) {
    SCOPED_TRACE(kind);
    db->exec("DROP INDEX IF EXISTS kb_doc_chunks_embedding_halfvec_idx");
    db->apply("hnsw.sql", {std::string("index=") + kind});
    setDatabaseDefaults(kIndexOnly);
    EXPECT_EQ(answers(requests), scanned);
    EXPECT_TRUE(indexScanned(*db, std::string("kb_doc_chunks_embedding_") + kind + "_idx", [&] { answers(requests); }));
  }
}

// An operator builds a halfvec index concurrently while searches run, then drops the full one: no
// search fails or changes its answer, and the service takes the new index without a restart.
TEST_F(SearchPaths, ServiceFollowsAnIndexBuiltAndDroppedWhileItRuns) {
  fill(*db, 20000);
  const std::vector<Asked> requests = {{&alice, body(R"("top_k":10)")}};
  const auto scanned = answers(requests);
  db->apply("hnsw.sql");
  setDatabaseDefaults({"enable_seqscan = off"});
  EXPECT_TRUE(indexScanned(*db, "kb_doc_chunks_embedding_hnsw_idx", [&] { answers(requests); }));

  std::atomic<bool> built = false;
  std::thread build([&] {  // psql on a connection of its own: only the database's address is shared
    db->apply("hnsw.sql", {"index=halfvec", "concurrently=1"});
    built = true;
  });
  int during = 0;
  while (!built) {
    EXPECT_EQ(answers(requests), scanned);
    ++during;
    service->log();  // reads what the service wrote, which would block it once its pipe is full
  }
  build.join();
  db->exec("DROP INDEX CONCURRENTLY kb_doc_chunks_embedding_hnsw_idx");
  EXPECT_GT(during, 0);
  EXPECT_TRUE(indexScanned(*db, "kb_doc_chunks_embedding_halfvec_idx", [&] { answers(requests); }));
  EXPECT_EQ(answers(requests), scanned);
}

}  // namespace
}  // namespace kv::test
