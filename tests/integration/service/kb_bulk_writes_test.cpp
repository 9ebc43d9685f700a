// Writes of many rows end to end: /kb/upsert-batch and /kb/documents over HTTP against the real
// database, all or nothing, under the per-user scope, with the rows inspected in the table.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "kb_fixture.hpp"

namespace kv::test {
namespace {

// n paragraphs of 250 times the letter each, joined by blank lines (as JSON string content).
std::string paragraphs(int n, char letter = 'a') {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i != 0) text += "\\n\\n";
    text += std::string(250, letter);
  }
  return text;
}

class KbBulkWrites : public Kb {
 protected:
  // Everything the table holds, row by row, to show that a refusal changed nothing.
  TestDatabase::Table snapshot() {
    return db->query("SELECT id::text, doc_id::text, chunk_index, collection, content, metadata::text, embedding::text, "
                     "updated_at::text FROM kb_doc_chunks ORDER BY id");
  }
  std::vector<std::string> idsOfDoc(const std::string& docID, const std::string& collection = "notes") {
    std::vector<std::string> ids;
    for (const auto& row : db->query("SELECT id::text FROM kb_doc_chunks WHERE doc_id = $1 AND collection = $2 ORDER BY chunk_index",
                                     {docID, collection})) {
      ids.push_back(*row[0]);
    }
    return ids;
  }
  std::vector<std::string> answeredIds(const HttpResponse& r) {
    std::vector<std::string> ids;
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return ids;
    const json::Value answer = parse(r.body);
    for (const auto& id : answer.asObject().at("ids").asArray()) ids.push_back(id.asString());
    return ids;
  }
  // A request that the route refuses, and the answer it gets.
  struct Refusal {
    std::string key, body;
    int status;
    std::string code, error;
  };
  // Each refusal is answered as written, and the table stays as before shows it.
  void expectRefusedLeavingTheTable(const std::string& route, const std::vector<Refusal>& refusals,
                                    const TestDatabase::Table& before) {
    for (const auto& c : refusals) {
      SCOPED_TRACE(c.body.substr(0, 300));
      auto r = call(c.key, route, c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(parse(r.body), parse(errorBody(c.code, c.error)));
      EXPECT_EQ(snapshot(), before);
    }
  }
  std::string document(const std::string& docID, int paragraphCount, char letter = 'a', const std::string& collection = "notes") {
    return R"({"collection":")" + collection + R"(","doc_id":")" + docID + R"(","content":")" + paragraphs(paragraphCount, letter) +
           R"(","chunk_size":300,"chunk_overlap":10,"metadata":{"title":"t"}})";
  }
};

TEST_F(KbBulkWrites, UpsertBatchWritesEveryChunkStampedAndInOrder) {
  const std::string key = issue({"a"});
  const std::string upper = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
  const std::string body = R"({"collection":"notes","chunks":[)"
                           R"({"id":")" + idOf(1) + R"(","doc_id":")" + kDoc + R"(","chunk_index":4,"content":"one","embedding":[1,0,0],)"
                           R"("metadata":{"lang":"en","collection":"forged","permissions":{"users":["x"]}}},)"
                           R"({"content":"two computed"},)"
                           R"({"id":")" + upper + R"(","content":"three","embedding":[0,1,0]}]})";
  auto first = call(key, "/kb/upsert-batch", body);
  const auto ids = answeredIds(first);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], idOf(1));
  EXPECT_EQ(ids[2], upper);  // as sent
  EXPECT_EQ(first.body, R"({"ids":[")" + idOf(1) + R"(",")" + ids[1] + R"(",")" + upper + R"("],"count":3})");
  auto sent = stub->requests();
  ASSERT_EQ(sent.size(), 1u);  // only the chunk without a vector
  EXPECT_EQ(sent[0].body, R"({"content":"two computed"})");
  auto rows = db->query("SELECT id::text, doc_id::text, chunk_index, collection, content, metadata::text, embedding::text "
                        "FROM kb_doc_chunks WHERE id = $1", {idOf(1)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], kDoc);
  EXPECT_EQ(rows[0][2], "4");
  EXPECT_EQ(rows[0][3], "notes");
  EXPECT_EQ(parse(*rows[0][5]), parse(R"({"lang":"en","collection":"notes","permissions":{"users":["a"]}})"));
  EXPECT_EQ(rows[0][6], "[1,0,0]");
  // A chunk without doc_id gets a document of its own.
  EXPECT_NE(db->scalar("SELECT doc_id::text FROM kb_doc_chunks WHERE id = $1", {ids[1]}),
            db->scalar("SELECT doc_id::text FROM kb_doc_chunks WHERE id = $1", {upper}));

  // Sent again, the rows are overwritten in place.
  const std::string again = std::regex_replace(body, std::regex("\"one\""), "\"uno\"");
  EXPECT_EQ(answeredIds(call(key, "/kb/upsert-batch", again)).size(), 3u);
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "4");  // the computed chunk got a fresh id again
  EXPECT_EQ(db->scalar("SELECT content FROM kb_doc_chunks WHERE id = $1", {idOf(1)}), "uno");
}

// The batch sends its vectors in binary, the single upsert as text: the column must hold the same
// floats either way, also where the 8 decimals of the text round, tie or leave the float range.
TEST_F(KbBulkWrites, UpsertBatchStoresTheFloatsOfTheSingleUpsert) {
  const std::string key = issue({"a"});
  const std::vector<std::string> vectors = {"[0.000000005,-1e-9,0.1]", "[65536.01171875,3.4e38,-0.999999995]",
                                            "[1e-300,16777219,123456789012.5]", "[-0.0,0.333333333333,1e10]"};
  std::string batch = R"({"collection":"notes","chunks":[)";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    batch += (i ? "," : "") + std::string(R"({"id":")") + idOf(static_cast<int>(i) + 1) + R"(","content":"c","embedding":)" +
             vectors[i] + "}";
    auto single = call(key, "/kb/upsert",
                       R"({"collection":"notes","id":")" + idOf(static_cast<int>(i) + 11) + R"(","content":"c","embedding":)" +
                           vectors[i] + "}");
    EXPECT_EQ(single.status, 200) << single.body;
  }
  EXPECT_EQ(answeredIds(call(key, "/kb/upsert-batch", batch + "]}")).size(), vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE(vectors[i]);
    const auto pair = db->query(
        "SELECT b.embedding::text, s.embedding::text, vector_send(b.embedding) = vector_send(s.embedding) "
        "FROM kb_doc_chunks b, kb_doc_chunks s WHERE b.id = $1 AND s.id = $2",
        {idOf(static_cast<int>(i) + 1), idOf(static_cast<int>(i) + 11)});
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_EQ(pair[0][0], pair[0][1]);
    EXPECT_EQ(pair[0][2], "t");
  }
}

TEST_F(KbBulkWrites, UpsertBatchIsAllOrNothing) {
  const std::string a = issue({"a"}), b = issue({"b"}), ab = issue({"a", "b"});
  upsertRow(a, idOf(1), "[1,0,0]");
  upsertRow(b, idOf(2), "[1,0,0]");
  upsertRow(ab, idOf(3), "[1,0,0]");
  const auto before = snapshot();
  auto chunk = [](const std::string& fields) { return "{" + fields + "}"; };
  const std::string fresh = chunk(R"("id":")" + idOf(10) + R"(","content":"new","embedding":[1,0,0])");
  std::string tooMany = R"({"chunks":[)";
  for (int i = 0; i < 1001; ++i) tooMany += (i ? "," : "") + std::string(R"({"content":"x","embedding":[1,0,0]})");
  tooMany += "]}";
  const std::vector<Refusal> refusals = {
      {a, R"({"chunks":[]})", 400, "invalid_request", "chunks must hold 1 to 1000 items"},
      {a, tooMany, 400, "invalid_request", "chunks must hold 1 to 1000 items"},
      {a, R"({"collection":"No Good","chunks":[)" + fresh + "]}", 400, "invalid_request", "collection is invalid"},
      {a, R"({"chunks":[)" + fresh + R"(,{"content":"x","auto_chunk":true}]})", 400, "invalid_request",
       "json: unknown field \"auto_chunk\""},
      {a, R"({"chunks":[)" + fresh + R"(,{"content":" "}]})", 400, "invalid_request", "chunks[1]: content is required"},
      {a, R"({"chunks":[{"content":"x","doc_id":"nope"}]})", 400, "invalid_request", "chunks[0]: doc_id must be uuid"},
      {a, R"({"chunks":[{"content":"x","chunk_index":-1}]})", 400, "invalid_request", "chunks[0]: chunk_index must be >= 0"},
      {a, R"({"chunks":[)" + fresh + R"(,{"content":"x","id":"nope"}]})", 400, "invalid_request", "chunks[1]: id must be uuid"},
      {a, R"({"chunks":[)" + fresh + R"(,)" + fresh + R"(,{"content":"x","embedding":[1,2]}]})", 400, "invalid_request",
       "chunks[1]: id repeats chunks[0]"},
      {a, R"({"chunks":[)" + fresh + R"(,{"content":"x","embedding":[1,2]}]})", 400, "invalid_request",
       "chunks[1]: embedding must be length 3"},
      // An id of a row the key cannot see: nothing is written, not even the fresh row.
      {a, R"({"chunks":[)" + fresh + R"(,{"id":")" + idOf(2) + R"(","content":"mine","embedding":[1,0,0]}]})", 403, "forbidden",
       "id belongs to a chunk outside this key's permitted users"},
      {ab, R"({"chunks":[)" + fresh + R"(,{"id":")" + idOf(1) + R"(","content":"mine","embedding":[1,0,0]}]})", 403, "forbidden",
       "id belongs to a chunk outside this key's permitted users"},
      // ... also when other chunks would need vectors: none is computed for a refused batch.
      {a, R"({"chunks":[{"content":"to embed"},{"id":")" + idOf(2) + R"(","content":"mine"}]})", 403, "forbidden",
       "id belongs to a chunk outside this key's permitted users"},
  };
  expectRefusedLeavingTheTable("/kb/upsert-batch", refusals, before);
  EXPECT_EQ(stub->requests().size(), 0u);  // every refusal above comes before any embedding call

  // The provider failing for the one chunk without a vector, or answering with the wrong length.
  const std::string lastComputed = R"({"chunks":[)" + fresh + R"(,{"content":"a","embedding":[0,1,0]},{"content":"b","embedding":[0,0,1]},{"content":"computed"}]})";
  StubBehaviour failing;
  failing.status = 500;
  stub->behave(failing);
  auto r = call(a, "/kb/upsert-batch", lastComputed);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r.body), parse(errorBody("embedding_failed", "chunks[3]: llama.cpp embedding request failed with status 500")));
  StubBehaviour wide;
  wide.dim = 5;
  stub->behave(wide);
  r = call(a, "/kb/upsert-batch", lastComputed);
  EXPECT_EQ(parse(r.body), parse(errorBody("embedding_failed", "chunks[3]: embedding dimension mismatch: got 5, expected 3")));
  EXPECT_EQ(snapshot(), before);

  // A key may overwrite what it can see: a's users are part of the [a, b] row's.
  stub->reset();
  auto allowed = call(a, "/kb/upsert-batch", R"({"chunks":[)" + fresh + R"(,{"id":")" + idOf(3) + R"(","content":"taken"}]})");
  EXPECT_EQ(answeredIds(allowed), (std::vector<std::string>{idOf(10), idOf(3)}));
  EXPECT_EQ(parse(db->scalar("SELECT metadata::text FROM kb_doc_chunks WHERE id = $1", {idOf(3)})).asObject().at("permissions"),
            parse(R"({"users":["a"]})"));

  // Only POST; a key without users is refused before the body is read.
  for (const char* method : {"GET", "PUT"}) {
    auto wrong = call(a, "/kb/upsert-batch", "{", method);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "");
  }
}

TEST_F(KbBulkWrites, ManyChunksAreEmbeddedAndWrittenAtOnce) {
  const std::string key = issue({"a"});
  std::string body = R"({"collection":"notes","chunks":[)";
  for (int i = 0; i < 1000; ++i) body += (i ? "," : "") + std::string(R"({"content":"text )") + std::to_string(i) + R"("})";
  body += "]}";
  auto r = call(key, "/kb/upsert-batch", body);
  const auto ids = answeredIds(r);
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks WHERE collection = 'notes'"), "1000");
  EXPECT_EQ(db->scalar("SELECT content FROM kb_doc_chunks WHERE id = $1", {ids[999]}), "text 999");
  EXPECT_EQ(stub->requests().size(), 1000u);
}

TEST_F(KbBulkWrites, DocumentReplacesEveryEarlierChunk) {
  const std::string key = issue({"a"});
  const std::string other = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
  auto first = call(key, "/kb/documents", document(kDoc, 3));
  const auto firstIds = answeredIds(first);
  ASSERT_EQ(firstIds.size(), 3u);
  EXPECT_EQ(first.body, R"({"doc_id":")" + kDoc + R"(","chunks":3,"ids":[")" + firstIds[0] + R"(",")" + firstIds[1] + R"(",")" +
                            firstIds[2] + R"("]})");
  EXPECT_EQ(idsOfDoc(kDoc), firstIds);
  EXPECT_EQ(parse(db->scalar("SELECT metadata::text FROM kb_doc_chunks WHERE id = $1", {firstIds[2]})),
            parse(R"({"title":"t","collection":"notes","permissions":{"users":["a"]}})"));
  answeredIds(call(key, "/kb/documents", document(other, 1)));
  answeredIds(call(key, "/kb/documents", document(kDoc, 2, 'x', "elsewhere")));

  // Stored again with other text: exactly the new chunks remain, the other documents untouched.
  auto second = call(key, "/kb/documents", document(kDoc, 2, 'p'));
  const auto secondIds = answeredIds(second);
  EXPECT_EQ(idsOfDoc(kDoc), secondIds);
  EXPECT_EQ(db->scalar("SELECT string_agg(left(content, 1) || chunk_index, ',' ORDER BY chunk_index) FROM kb_doc_chunks "
                       "WHERE doc_id = $1 AND collection = 'notes'", {kDoc}),
            "p0,p1");
  EXPECT_EQ(idsOfDoc(other).size(), 1u);
  EXPECT_EQ(idsOfDoc(kDoc, "elsewhere").size(), 2u);
  // The same document twice leaves one set.
  const auto third = answeredIds(call(key, "/kb/documents", document(kDoc, 2, 'p')));
  EXPECT_EQ(idsOfDoc(kDoc), third);
  // A short text is one chunk; the defaults are the upsert's.
  auto shortText = call(key, "/kb/documents", R"({"doc_id":")" + other + R"(","content":"short"})");
  EXPECT_EQ(parse(shortText.body).asObject().at("chunks"), json::Value(1.0));
  EXPECT_EQ(db->scalar("SELECT content FROM kb_doc_chunks WHERE doc_id = $1 AND collection = 'default'", {other}), "short");
}

TEST_F(KbBulkWrites, DocumentReplaceChangesNothingWhenAStepFails) {
  const std::string a = issue({"a"}), b = issue({"b"}), ab = issue({"a", "b"});
  answeredIds(call(a, "/kb/documents", document(kDoc, 3)));
  const auto before = snapshot();
  const std::vector<Refusal> refusals = {
      {a, "", 400, "invalid_request", "EOF"},
      {a, R"({"doc_id":")" + kDoc + R"(","content":" "})", 400, "invalid_request", "content is required"},
      {a, R"({"doc_id":")" + kDoc + R"(","content":"x","collection":"Notes"})", 400, "invalid_request", "collection is invalid"},
      {a, R"({"doc_id":")" + kDoc + R"(","content":"x","chunk_size":150})", 400, "invalid_request", "chunk_size is too small"},
      {a, R"({"doc_id":")" + kDoc + R"(","content":"x","chunk_size":300,"chunk_overlap":300})", 400, "invalid_request",
       "chunk_overlap must be between 0 and chunk_size-1"},
      {a, R"({"content":"x"})", 400, "invalid_request", "doc_id is required"},
      {a, R"({"doc_id":"nope","content":"x"})", 400, "invalid_request", "doc_id must be uuid"},
      {a, R"({"doc_id":")" + kDoc + R"(","content":"x","auto_chunk":true})", 400, "invalid_request", "json: unknown field \"auto_chunk\""},
      // Earlier chunks that the key cannot see, also for a key whose users only overlap.
      {b, document(kDoc, 1), 403, "forbidden", "doc_id has chunks outside this key's permitted users"},
      {ab, document(kDoc, 1), 403, "forbidden", "doc_id has chunks outside this key's permitted users"},
  };
  stub->reset();
  expectRefusedLeavingTheTable("/kb/documents", refusals, before);
  EXPECT_EQ(stub->requests().size(), 0u);  // a refused replace computes no vector
  // The provider failing at the third chunk of five: the earlier document stays whole.
  StubBehaviour failing;
  failing.status = 503;
  failing.fromCall = 3;
  stub->reset();
  stub->behave(failing);
  auto r = call(a, "/kb/documents", document(kDoc, 5, 'k'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r.body), parse(errorBody("embedding_failed", "llama.cpp embedding request failed with status 503")));
  EXPECT_EQ(snapshot(), before);
  for (const char* method : {"GET", "DELETE"}) {
    auto wrong = call(a, "/kb/documents", document(kDoc, 1), method);
    EXPECT_EQ(wrong.status, 405);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(KbBulkWrites, ConcurrentReplacesOfOneDocumentLeaveOneCompleteSet) {
  const std::string key = issue({"a"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<std::string>> answers(8);
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        auto r = request(service->port(), "POST", "/kb/documents", {{"X-API-KEY", key}}, document(kDoc, 1 + w % 4, static_cast<char>('a' + w)));
        if (r && r->status == 200) {
          const json::Value answer = parse(r->body);
          for (const auto& id : answer.asObject().at("ids").asArray()) answers[w].push_back(id.asString());
        }
      });
    }
    for (auto& t : writers) t.join();
    const auto stored = idsOfDoc(kDoc);
    int matches = 0;
    for (const auto& ids : answers) {
      EXPECT_FALSE(ids.empty());
      if (ids == stored) ++matches;
    }
    EXPECT_EQ(matches, 1);
    EXPECT_EQ(db->scalar("SELECT count(DISTINCT left(content, 1)) FROM kb_doc_chunks WHERE doc_id = $1", {kDoc}), "1");
  }
}

}  // namespace
}  // namespace kv::test
