// The word ranking of the text and hybrid modes end to end: BM25 over the stored text search form,
// with the statistics that the database keeps as rows come and go, under concurrent writers and
// for a table that existed before them.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "kb_fixture.hpp"

namespace kv::test {
namespace {

const char* const kRanked[][2] = {
    {"1", "kernel panic after the upgrade"},
    {"2", "the kernel of the system is the core of the operating system and the kernel schedules the processes of the machine"},
    {"3", "a panic attack is not a kernel panic"},
    {"4", "the the the the the the the the the the"},
    {"5", "zebra"},
    {"6", "the cat and the dog and the bird"},
    {"7", "ls lists the files of a directory"},
    {"8", "cp copies files and directories"},
};

// The statistics as kept, beside a count of the stored rows; equal when they agree. A row's words
// are those of the rows its empty term counts.
const char* const kKeptStatistics = R"(
SELECT collection, term, sum(chunks), sum(words) FROM (
  SELECT s.collection, t.term, t.chunks, CASE WHEN t.term = '' THEN s.words ELSE 0 END AS words
  FROM kb_text_stats s, unnest(s.terms, s.chunks) AS t(term, chunks)) kept
GROUP BY 1, 2 HAVING sum(chunks) <> 0 OR sum(words) <> 0
ORDER BY 1, 2)";
// Rows that a search would misread: a term outside its bucket, a term twice in one row, or words
// in a row without the empty term.
const char* const kMisplacedTerms = R"(
SELECT count(*) FROM (
  SELECT FROM kb_text_stats s, unnest(s.terms) AS t(term) WHERE s.bucket <> kb_text_stats_bucket(t.term)
  UNION ALL
  SELECT FROM kb_text_stats s WHERE cardinality(s.terms) <> (SELECT count(DISTINCT t) FROM unnest(s.terms) AS t)
  UNION ALL
  SELECT FROM kb_text_stats s WHERE s.words <> 0 AND NOT '' = ANY (s.terms)) misplaced)";
// (collection, bucket) pairs with more than one row: what a compaction leaves none of.
const char* const kUnfoldedBuckets = "SELECT count(*) FROM (SELECT FROM kb_text_stats GROUP BY collection, bucket HAVING count(*) > 1) b";
const char* const kCountedStatistics = R"(
SELECT collection, term, chunks, words FROM (
  SELECT collection, term, count(*) AS chunks, 0 AS words FROM kb_doc_chunks, unnest(tsvector_to_array(content_tsv)) AS term GROUP BY 1, 2
  UNION ALL
  SELECT collection, '', count(*), sum(content_length) FROM kb_doc_chunks GROUP BY 1) counted
ORDER BY 1, 2)";

// Whether the condition comes to hold within the limit, tried every 50 ms.
bool within(std::chrono::seconds limit, const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class TextRanking : public Kb {
 protected:
  std::vector<std::string> ranked(const std::string& key, const std::string& query, const std::string& extra = "") {
    std::vector<std::string> out;
    for (const auto& id : searchIds(key, R"({"query":)" + json::encode(json::Value(query)).value() +
                                             R"(,"collection":"rank","mode":"text","top_k":10)" + extra + "}")) {
      out.push_back(id.substr(id.size() - 1));  // idOf(n) for n below 10
    }
    return out;
  }
  void store(const std::string& key) {
    for (const auto& row : kRanked) {
      auto r = call(key, "/kb/upsert", R"({"id":")" + idOf(std::stoi(row[0])) + R"(","collection":"rank","content":")" + row[1] +
                                           R"(","embedding":[1,0,0],"metadata":{"n":)" + row[0] + "}}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
};

// Each case shows one property of the ranking; ids in order, best first.
TEST_F(TextRanking, RankingCases) {
  const std::string key = issue({"alice"});
  store(key);
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"a rare word beats a common one, however often it occurs", "the zebra", {"5", "4", "2", "6", "1", "7"}},
      {"a short row beats a long one that holds the word twice", "kernel", {"1", "3", "2"}},
      {"the word that occurs more often in rows of one length ranks higher", "panic", {"3", "1"}},
      {"a question finds its row by its rare words", "how can I list the files of a directory?", {"7", "2", "3", "8", "4", "6", "1"}},
      {"a phrase must occur as a phrase", "\"kernel panic\"", {"3", "1"}},
      {"words of a phrase are not a phrase", "\"panic kernel\"", {}},
      {"an exclusion leaves out the rows that hold it", "kernel -panic", {"2"}},
      {"an excluded phrase too", "panic -\"kernel panic\"", {}},
      {"either side of an explicit or", "\"panic attack\" or zebra", {"3", "5"}},
      {"exclusions alone find nothing", "-zebra", {}},
      {"no words, no rows", "?!", {}},
      {"case folds", "ZEBRA", {"5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranked(key, c.query), c.want);
  }
  // A filter keeps its meaning; the scope holds: another user's rows are not ranked, nor counted.
  EXPECT_EQ(ranked(key, "kernel", R"(,"filter":{"gt":{"metadata.n":1}})"), (std::vector<std::string>{"3", "2"}));
  const std::string bob = issue({"bob"});
  EXPECT_EQ(ranked(bob, "kernel"), std::vector<std::string>{});
  // Hybrid: the text leg's first is the rare word's row.
  auto r = call(key, "/kb/search", R"({"query":"the zebra","collection":"rank","mode":"hybrid","query_embedding":[1,0,0]})");
  EXPECT_NE(r.body.find(R"("content":"zebra","metadata":{"collection":"rank","n":5,"permissions":{"users":["alice"]}},"score":)"), std::string::npos);
  const json::Value answer = parse(r.body);
  for (const auto& item : answer.asObject().at("results").asArray()) {
    if (item.asObject().at("content").asString() == "zebra") {
      EXPECT_EQ(item.asObject().at("text_rank"), json::Value(1));
    }
  }
}

// Content whose text search form would pass PostgreSQL's 1 MB bound (200 000 distinct words) is
// stored all the same (a batch keeps a chunk's content whole), and found by the words of its
// first 100 000 characters.
TEST_F(TextRanking, LongContentIsStoredAndFoundByItsBeginning) {
  const std::string key = issue({"alice"});
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "w" + std::to_string(i) + " ";
  auto r = call(key, "/kb/upsert-batch", R"({"collection":"rank","chunks":[{"id":")" + idOf(1) + R"(","content":")" + content +
                                             R"(","embedding":[1,0,0]}]})");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(db->scalar("SELECT length(content) FROM kb_doc_chunks"), std::to_string(content.size()));
  EXPECT_EQ(ranked(key, "w12345"), std::vector<std::string>{"1"});
  EXPECT_EQ(ranked(key, "w199999"), std::vector<std::string>{});  // past the first 100 000 characters
}

// Beyond the candidate cap the rows of a common word are taken up to the cap, under the scope and
// the filter like the rows of the rarer words: for text mode and for both legs of hybrid mode.
TEST_F(TextRanking, CandidateCapKeepsScopeAndFilter) {
  startService({{"TEXT_SEARCH_CANDIDATES", "3"}});
  const std::string alice = issue({"alice"}), bob = issue({"bob"});
  // 60 rows of bob's hold "common" once, nearer the query vector than alice's; alice's 60 rows hold
  // it with more or fewer other words; two of alice's also hold "rare".
  db->exec(R"(INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
              SELECT md5('b' || i)::uuid, md5('b' || i)::uuid, 0, 'rank', 'common',
                     jsonb_build_object('i', i, 'permissions', jsonb_build_object('users', jsonb_build_array('bob'))), '[1,0,0]'::vector
              FROM generate_series(1, 60) AS i
              UNION ALL
              SELECT md5('a' || i)::uuid, md5('a' || i)::uuid, 0, 'rank',
                     'common ' || CASE WHEN i <= 2 THEN 'rare ' ELSE '' END || repeat('filler ', i),
                     jsonb_build_object('i', i, 'permissions', jsonb_build_object('users', jsonb_build_array('alice'))), '[0,1,0]'
              FROM generate_series(1, 60) AS i)");
  const auto owners = [&](const std::string& key, const std::string& body) {
    std::set<std::string> users;
    auto r = call(key, "/kb/search", body);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value answer = parse(r.body);
    for (const auto& item : answer.asObject().at("results").asArray()) {
      const auto& metadata = item.asObject().at("metadata").asObject();
      users.insert(metadata.at("permissions").asObject().at("users").asArray().at(0).asString() + ":" +
                   std::to_string(static_cast<int>(metadata.at("i").asNumber())));
    }
    return users;
  };
  // Text, cap 3: "common" alone is past the cap, so it is the partial sweep.
  EXPECT_EQ(owners(alice, R"({"query":"common","collection":"rank","mode":"text","top_k":3,"filter":{"eq":{"metadata.i":40}}})"),
            std::set<std::string>{"alice:40"});
  for (const auto& user : owners(alice, R"({"query":"common","collection":"rank","mode":"text","top_k":3})")) {
    EXPECT_EQ(user.substr(0, 6), "alice:");
  }
  // The rare word's rows are all taken first, then the common word's up to the cap.
  EXPECT_EQ(owners(alice, R"({"query":"rare common","collection":"rank","mode":"text","top_k":2})"),
            (std::set<std::string>{"alice:1", "alice:2"}));
  // Hybrid: the text leg ranks 40 rows (its depth, above the cap); bob's rows lie on the query
  // vector and hold the word, yet alice sees none of them, in either leg.
  const std::string hybrid = R"({"query":"common","collection":"rank","mode":"hybrid","top_k":10,"query_embedding":[1,0,0])";
  for (const auto& user : owners(alice, hybrid + "}")) EXPECT_EQ(user.substr(0, 6), "alice:");
  EXPECT_EQ(owners(alice, hybrid + R"(,"filter":{"lt":{"metadata.i":3}}})"), (std::set<std::string>{"alice:1", "alice:2"}));
  EXPECT_EQ(owners(bob, hybrid + R"(,"filter":{"eq":{"metadata.i":7}}})"), std::set<std::string>{"bob:7"});
}

// Writers of one collection at once: batches, document replaces and deletes, every one answered
// (no writer waits on another for the statistics, so none deadlocks), and the statistics then
// count exactly the rows stored.
TEST_F(TextRanking, StatisticsStayExactUnderConcurrentWrites) {
  const std::string key = issue({"alice"});
  const char* words[] = {"alpha", "beta", "gamma", "delta", "the", "of", "and"};
  std::vector<std::thread> writers;
  std::vector<int> failures(6, 0);
  // Two compactions at once, over and over, while the writers write.
  std::atomic<bool> writing{true};
  std::vector<int> compactionFailures(2, 0), compactions(2, 0);
  std::vector<std::thread> compactors;
  for (int c = 0; c < 2; ++c) {
    compactors.emplace_back([&, c] {
      PGconn* conn = PQconnectdb(db->url().c_str());
      while (writing) {
        PGresult* r = PQexec(conn, "SELECT kb_text_stats_compact()");
        if (PQresultStatus(r) == PGRES_TUPLES_OK) ++compactions[c]; else ++compactionFailures[c];
        PQclear(r);
      }
      PQfinish(conn);
    });
  }
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 8; ++round) {
        std::string content;
        for (int i = 0; i <= (w + round) % 7; ++i) content += std::string(words[(w * 3 + i + round) % 7]) + " ";
        std::string route, body;
        if (w % 3 == 0) {
          route = "/kb/upsert-batch";
          body = R"({"collection":"c","chunks":[)";
          for (int i = 0; i < 20; ++i) {
            body += std::string(i ? "," : "") + R"({"id":")" + idOf(i * 10 + w % 2) + R"(","content":")" + content + words[i % 7] +
                    R"(","embedding":[1,0,0]})";
          }
          body += "]}";
        } else if (w % 3 == 1) {
          route = "/kb/documents";
          std::string longer;
          for (int i = 0; i < 40; ++i) longer += content;
          body = R"({"collection":"c","doc_id":")" + idOf(1000 + w % 2) + R"(","content":")" + longer +
                 R"(","chunk_size":200,"chunk_overlap":0})";
        } else {
          route = "/kb/delete";
          body = round % 2 ? R"({"collection":"c","filter":{"exists":{"metadata.none":true}}})"
                           : R"({"collection":"c","ids":[")" + idOf(round * 10) + R"(",")" + idOf(round * 10 + 1) + R"("]})";
        }
        auto r = request(service->port(), "POST", route, {{"X-API-KEY", key}}, body);
        if (!r || r->status != 200) ++failures[w];
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : compactors) t.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
  EXPECT_EQ(compactionFailures, std::vector<int>(2, 0));
  EXPECT_GT(compactions[0] + compactions[1], 2);
  EXPECT_NE(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "0");
  EXPECT_EQ(db->query(kKeptStatistics), db->query(kCountedStatistics));
  EXPECT_EQ(db->scalar(kMisplacedTerms), "0");
  // One more compaction folds every bucket into one row, and changes no count.
  db->exec("SELECT kb_text_stats_compact()");
  EXPECT_EQ(db->scalar(kUnfoldedBuckets), "0");
  EXPECT_EQ(db->query(kKeptStatistics), db->query(kCountedStatistics));
  EXPECT_EQ(db->scalar(kMisplacedTerms), "0");
  // Moving a row to another collection, emptying one, and truncating keep them exact too.
  db->exec("UPDATE kb_doc_chunks SET collection = 'd' WHERE chunk_index = 0");
  db->exec(R"(DELETE FROM kb_doc_chunks WHERE collection = 'c' AND doc_id = $1)", {idOf(1000)});
  EXPECT_EQ(db->query(kKeptStatistics), db->query(kCountedStatistics));
  auto gone = request(service->port(), "DELETE", "/admin/collections/d", {{"X-ADMIN-API-KEY", kAdminKey}}, "");
  ASSERT_TRUE(gone && gone->status == 200);
  EXPECT_EQ(db->query(kKeptStatistics), db->query(kCountedStatistics));
  db->exec("SELECT kb_text_stats_compact()");
  EXPECT_EQ(db->query(kKeptStatistics), db->query(kCountedStatistics));
  db->exec("TRUNCATE kb_doc_chunks");
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_text_stats"), "0");
}

// A TRUNCATE that comes while a fold is under way waits for it, and then empties the statistics,
// the fold's own row too.
TEST_F(TextRanking, TruncateDuringAFoldLeavesNoStatistics) {
  const std::string key = issue({"alice"});
  for (const char* content : {"kernel panic", "zebra panic"}) {
    auto r = call(key, "/kb/upsert-batch", R"({"collection":"rank","chunks":[{"content":")" + std::string(content) +
                                               R"(","embedding":[1,0,0]}]})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_NE(db->scalar(kUnfoldedBuckets), "0");
  PGconn* fold = PQconnectdb(db->url().c_str());
  PQclear(PQexec(fold, "BEGIN"));
  PGresult* folded = PQexec(fold, "SELECT kb_text_stats_compact()");
  ASSERT_EQ(PQresultStatus(folded), PGRES_TUPLES_OK) << PQerrorMessage(fold);
  PQclear(folded);
  PGconn* other = PQconnectdb(db->url().c_str());
  std::thread truncate([&] { PQclear(PQexec(other, "TRUNCATE kb_doc_chunks")); });
  // The TRUNCATE is waiting for the fold's transaction once the server shows it so.
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    TestDatabase::Table waiting = db->query(
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'TRUNCATE%' AND wait_event_type = 'Lock'");
    return waiting.at(0).at(0) == "1";
  }));
  PQclear(PQexec(fold, "COMMIT"));
  PQfinish(fold);
  truncate.join();
  PQfinish(other);
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "0");
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_text_stats"), "0");
}

// A write adds rows without folding them; the service folds them every TEXT_STATS_COMPACT_SECONDS.
// An update that leaves the text as it was adds none.
TEST_F(TextRanking, ServiceFoldsTheStatisticsAndUnchangedTextAddsNone) {
  startService({{"TEXT_STATS_COMPACT_SECONDS", "1"}});
  const std::string key = issue({"alice"});
  const auto upsert = [&](const std::string& content, int n) {
    auto r = call(key, "/kb/upsert", R"({"id":")" + idOf(1) + R"(","collection":"rank","content":")" + content +
                                         R"(","embedding":[1,0,0],"metadata":{"n":)" + std::to_string(n) + "}}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  upsert("kernel panic", 1);
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return db->scalar(kUnfoldedBuckets) == "0"; }));
  const std::string rows = db->scalar("SELECT count(*) FROM kb_text_stats");
  // Another vector and metadata, the same content: nothing to count.
  upsert("kernel panic", 2);
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_text_stats"), rows);
  // Other content: the old words go, the new come, in rows of their own until the service folds them.
  upsert("zebra panic", 3);
  EXPECT_EQ(db->query(kKeptStatistics), db->query(kCountedStatistics));
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return db->scalar(kUnfoldedBuckets) == "0"; }));
  EXPECT_EQ(db->query(kKeptStatistics), db->query(kCountedStatistics));
  EXPECT_EQ(db->scalar(kMisplacedTerms), "0");
  EXPECT_EQ(ranked(key, "zebra"), std::vector<std::string>{"1"});
  EXPECT_EQ(ranked(key, "kernel"), std::vector<std::string>{});
}

// A chunk table made before the word ranking: applying the schema again adds the stored columns,
// counts the rows already there and drops the expression index that nothing reads any more.
TEST(EarlierTable, SchemaAddsTheRankingToAnExistingTable) {
  TestDatabase earlier(std::nullopt);
  earlier.exec("CREATE EXTENSION IF NOT EXISTS vector");
  earlier.exec(R"(CREATE TABLE kb_doc_chunks (
    id uuid PRIMARY KEY, doc_id uuid NOT NULL, chunk_index bigint NOT NULL CHECK (chunk_index >= 0), collection text NOT NULL,
    content text NOT NULL, metadata jsonb NOT NULL, embedding vector(1024) NOT NULL, updated_at timestamptz NOT NULL DEFAULT now()))");
  earlier.exec("CREATE INDEX kb_doc_chunks_content_search_idx ON kb_doc_chunks USING gin (to_tsvector('simple', content))");
  earlier.exec(R"(INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
                  SELECT md5(i::text)::uuid, md5(i::text)::uuid, 0, 'c' || i % 2, 'row ' || i || ' of the old table',
                         '{"permissions":{"users":["alice"]}}', array_fill(0.5, ARRAY[1024])::vector
                  FROM generate_series(1, 50) AS i)");
  earlier.apply("schema.sql");
  EXPECT_EQ(earlier.query(kKeptStatistics), earlier.query(kCountedStatistics));
  EXPECT_EQ(earlier.scalar("SELECT kb_text_stats_chunks(ARRAY['c0', 'c1'], '')"), "50");
  EXPECT_EQ(earlier.scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'kb_doc_chunks_content_search_idx'"), "0");
  // Again: nothing is counted twice.
  earlier.apply("schema.sql");
  EXPECT_EQ(earlier.query(kKeptStatistics), earlier.query(kCountedStatistics));
}

// Statistics kept one row per term, as an earlier version wrote them (several rows of a term add
// up), are carried over into the buckets when the schema is applied again, exactly.
TEST(EarlierTable, SchemaCarriesOverStatisticsOfOneRowPerTerm) {
  TestDatabase earlier(1024);
  earlier.exec(R"(INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
                  SELECT md5(i::text)::uuid, md5(i::text)::uuid, 0, 'c' || i % 2, 'row ' || i || ' of the old table',
                         '{"permissions":{"users":["alice"]}}', array_fill(0.5, ARRAY[1024])::vector
                  FROM generate_series(1, 50) AS i)");
  const auto counted = earlier.query(kCountedStatistics);
  // The earlier layout, with each count split over two rows and a term that came and went.
  earlier.exec(R"(CREATE TABLE old_stats AS
                  SELECT collection, term, chunks - 1 AS chunks, words FROM ()" + std::string(kCountedStatistics) + R"() c
                  UNION ALL SELECT collection, term, 1, 0 FROM ()" + kCountedStatistics + R"() c
                  UNION ALL SELECT 'c0', 'gone', 1, 0 UNION ALL SELECT 'c0', 'gone', -1, 0)");
  earlier.exec("DROP TABLE kb_text_stats CASCADE");  // with the function that reads it, which came after
  earlier.exec("ALTER TABLE old_stats RENAME TO kb_text_stats");
  earlier.exec("CREATE INDEX kb_text_stats_term_idx ON kb_text_stats (collection, term)");
  earlier.apply("schema.sql");
  EXPECT_EQ(earlier.query(kKeptStatistics), counted);
  EXPECT_EQ(earlier.scalar(kMisplacedTerms), "0");
  EXPECT_EQ(earlier.scalar("SELECT count(*) FROM pg_class WHERE relname IN ('kb_text_stats_by_term', 'kb_text_stats_term_idx')"), "0");
  earlier.apply("schema.sql");
  EXPECT_EQ(earlier.query(kKeptStatistics), counted);
}

}  // namespace
}  // namespace kv::test
