// The knowledge base end to end: upsert, search and the collection listings over HTTP, against a
// real PostgreSQL with pgvector and the stub embedding server, with the rows inspected in the table.
// The suite runs twice: with the service on the server directly, and through PgBouncer in
// transaction pooling mode with prepared statements off (tests/CMakeLists.txt).
#include "kb_fixture.hpp"

namespace kv::test {
namespace {

// Checks each call from up to three sides: the HTTP answer, the rows in the table, and the
// requests that the stub embedding server recorded. The last tells whether a vector was computed
// at all, and so whether a refusal came before or after that work. Most rules are written as
// tables of bodies and expected messages run through one loop, with a row count afterwards where
// nothing may have been stored. Within a test the calls share one database and one stub, so counts
// and overwrites depend on the calls before them.
TEST_F(Kb, SingleRowUpsertStampsMetadataAndReportsOverwrites) {
  const std::string key = issue({"alice", "bob"});
  // The metadata claims a collection and permissions of its own. Both must lose to the request's
  // collection and the key's users, and the claimed groups must vanish, while z and lang pass
  // through.
  const std::string body = R"({"id":")" + kUuid1 + R"(","doc_id":")" + kDoc +
                           R"(","chunk_index":4,"collection":"notes_here","content":"hello <world>","embedding":[1,0,0],)"
                           R"("metadata":{"z":1,"lang":"en","collection":"forged","permissions":{"users":["x"],"groups":["g"]}}})";
  auto first = call(key, "/kb/upsert", body);
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as text, which pins the order of the members as well as their values.
  EXPECT_EQ(first.body, R"({"id":")" + kUuid1 + R"(","doc_id":")" + kDoc + R"(","updated":false})");
  auto row = db->query("SELECT id::text, doc_id::text, chunk_index, collection, content, metadata::text, embedding::text FROM kb_doc_chunks");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][2], "4");
  EXPECT_EQ(row[0][3], "notes_here");
  EXPECT_EQ(row[0][4], "hello <world>");
  // Parsed on both sides, because the database prints the stored metadata with its own spacing and
  // key order.
  EXPECT_EQ(parse(*row[0][5]), parse(R"({"z":1,"lang":"en","collection":"notes_here","permissions":{"users":["alice","bob"]}})"));
  EXPECT_EQ(row[0][6], "[1,0,0]");
  const std::string before = db->scalar("SELECT updated_at::text FROM kb_doc_chunks");

  auto second = call(key, "/kb/upsert", body);
  EXPECT_EQ(parse(second.body).asObject().at("updated"), json::Value(true));
  // A text comparison is enough: the timestamp is written from the year down to the fraction, so
  // the later of two in the same zone also sorts later.
  EXPECT_GT(db->scalar("SELECT updated_at::text FROM kb_doc_chunks"), before);
  EXPECT_EQ(stub->requests().size(), 0u);  // the vector was sent

  // Without a vector the provider computes it from the content as sent.
  auto computed = call(key, "/kb/upsert", R"({"id":")" + kUuid2 + R"(","content":"  spaced  "})");
  ASSERT_EQ(computed.status, 200) << computed.body;
  auto sent = stub->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"content":"  spaced  "})");
  // The request named no collection, so the row falls into the default one.
  EXPECT_EQ(db->scalar("SELECT collection FROM kb_doc_chunks WHERE id = $1", {kUuid2}), "default");
}

TEST_F(Kb, UpsertRefusalsInOrder) {
  const std::string key = issue({"alice"});
  // Several bodies break more than one rule, and the message shows which check comes first. The
  // one with auto_chunk, an embedding and a bad doc_id is answered for the embedding; the one with
  // chunk_size 150 also lacks an id, but the size is named. An id with a leading space is refused,
  // not trimmed.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "EOF"},
      {R"({"content":"x","chunkSize":300})", 400, "json: unknown field \"chunkSize\""},
      {R"({"content":"  "})", 400, "content is required"},
      {R"({"content":"x","chunk_size":150})", 400, "chunk_size is too small"},
      {R"({"content":"x","chunk_size":200,"chunk_overlap":200})", 400, "chunk_overlap must be between 0 and chunk_size-1"},
      {R"({"content":"x","chunk_overlap":-1})", 400, "chunk_overlap must be between 0 and chunk_size-1"},
      {R"({"content":"x","auto_chunk":true,"embedding":[1],"doc_id":"bad"})", 400,
       "embedding cannot be provided when auto_chunk is true"},
      {R"({"content":"x","doc_id":"bad"})", 400, "doc_id must be uuid"},
      {R"({"content":"x","chunk_index":-1})", 400, "chunk_index must be >= 0"},
      {R"({"content":"x"})", 400, "id is required"},
      {R"({"content":"x","id":" )" + kUuid1 + R"("})", 400, "id must be uuid"},
      {R"({"content":"x","id":")" + kUuid1 + R"(","embedding":[1,2]})", 400, "embedding must be length 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(key, "/kb/upsert", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(parse(r.body), parse(json::encode(json::Value(json::Object{{"error", c.error}, {"code", "invalid_request"}})).value()));
  }
  // None of the refused bodies may have left a row, including those that fail on the last check.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "0");
  // An upper-case id is stored and echoed as sent; the search shows the database's form.
  const std::string upper = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
  auto stored = call(key, "/kb/upsert", R"({"id":")" + upper + R"(","content":"x","embedding":[1,0,0]})");
  EXPECT_EQ(parse(stored.body).asObject().at("id").asString(), upper);
  EXPECT_EQ(searchIds(key, R"({"query":"q","collection":"default","query_embedding":[1,0,0]})"),
            std::vector<std::string>{"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"});
}

TEST_F(Kb, KeyWithoutUsersIsRefusedBeforeTheBodyIsRead) {
  // A key row with an empty user list, as another tool might have written it.
  const std::string text = "kvn_emptyusers";
  // The table holds the hex SHA-256 of a key and not the key, so the statement hashes the same
  // text that the calls below send in their header.
  db->exec("INSERT INTO api_keys (id, label, api_key_hash, permissions_users, status, created_at) "
           "VALUES ('e', 'l', encode(sha256($1::bytea), 'hex'), '{}', 'active', now())",
           {text});
  // The body is not JSON, so a 400 here would mean that it was parsed before the users were
  // checked.
  auto upsert = call(text, "/kb/upsert", "not json");
  EXPECT_EQ(upsert.status, 403);
  EXPECT_EQ(upsert.body, R"({"error":"permissions.users not set","code":"forbidden"})");
  auto listing = call(text, "/collections", "", "GET");
  EXPECT_EQ(listing.status, 403);
  // The search refuses only after the body checks and the embedding call.
  auto badBody = call(text, "/kb/search", R"({"query":""})");
  EXPECT_EQ(parse(badBody.body).asObject().at("error").asString(), "query is required");
  auto search = call(text, "/kb/search", R"({"query":"q","collection":"notes"})");
  EXPECT_EQ(search.status, 403);
  // The single request comes from the last search, whose body was valid. The upsert and the search
  // with an empty query stopped before the provider was asked.
  EXPECT_EQ(stub->requests().size(), 1u);
}

TEST_F(Kb, LongContentIsChunkedUnderFreshIds) {
  const std::string key = issue({"alice"});
  // One code point more than a single row may hold by default, so the smallest content that is
  // split.
  const std::string para(801, 'a');
  auto r = call(key, "/kb/upsert", R"({"id":")" + kUuid1 + R"(","doc_id":")" + kDoc + R"(","content":")" + para +
                                       R"(","embedding":[1,0,0],"metadata":{"k":"v"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto out = parse(r.body).asObject();
  const auto& chunks = out.at("chunks").asArray();
  ASSERT_EQ(chunks.size(), 2u);
  // The answer's own id is that of the first chunk. The id in the request is dropped, because one
  // id cannot name several rows.
  EXPECT_EQ(out.at("id"), chunks[0].asObject().at("id"));
  EXPECT_NE(out.at("id").asString(), kUuid1);
  auto rows = db->query("SELECT id::text, chunk_index, length(content), doc_id::text FROM kb_doc_chunks ORDER BY chunk_index");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], chunks[0].asObject().at("id").asString());
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_EQ(rows[1][1], "1");
  // The first window covers positions 0 to 799. The next starts 100 earlier than that end, at 700,
  // and runs to 800, which gives the 101 code points expected of the second row.
  EXPECT_EQ(rows[0][2], "800");
  EXPECT_EQ(rows[1][2], "101");  // the window overlap of 100, then the last code point
  EXPECT_EQ(rows[1][3], kDoc);
  // One call for each chunk: a single vector could not describe both pieces.
  EXPECT_EQ(stub->requests().size(), 2u);  // the sent vector is ignored on this path

  // Exactly 800 code points stay one row.
  auto single = call(key, "/kb/upsert", R"({"id":")" + kUuid2 + R"(","content":")" + std::string(800, 'b') + R"(","embedding":[1,0,0]})");
  // The answer has no chunks member on the single-row path, which is how a client can tell the two
  // apart.
  EXPECT_FALSE(parse(single.body).asObject().contains("chunks"));
}

TEST_F(Kb, ChunkedPathKeepsEarlierChunksWhenALaterOneFails) {
  const std::string key = issue({"alice"});
  StubBehaviour failing;
  failing.status = 500;
  // The first two embedding calls succeed and the failures begin with the third, so two chunks are
  // complete when the request breaks off.
  failing.fromCall = 3;
  stub->behave(failing);
  std::string content;
  // Builds four paragraphs of 300 letters, a to d, one letter each, so that a stored chunk shows
  // where its text came from. The doubled backslash puts the two characters \n into the JSON text,
  // where a raw line break would be invalid.
  for (int i = 0; i < 4; ++i) content += std::string(300, static_cast<char>('a' + i)) + "\\n\\n";
  auto r = call(key, "/kb/upsert", R"({"auto_chunk":true,"chunk_size":300,"chunk_overlap":10,"content":")" + content + R"("})");
  // A provider failure is answered with 400 and a code of its own, although the first chunks have
  // been written by then.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"llama.cpp embedding request failed with status 500","code":"embedding_failed"})");
  // The first two chunks stay, in order, and nothing after them: each row by the letters it holds
  // (the second begins with the overlap).
  EXPECT_EQ(db->scalar("SELECT string_agg(chunk_index || ':' || (SELECT string_agg(DISTINCT c, '' ORDER BY c) "
                       "FROM regexp_split_to_table(content, '') c WHERE c ~ '[a-z]'), ',' ORDER BY chunk_index) "
                       "FROM kb_doc_chunks"),
            "0:a,1:ab");
}

TEST_F(Kb, SearchRanksByCosineDistance) {
  const std::string key = issue({"alice"});
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "aaaaaaaa-0000-4000-8000-000000000002",
                    c = "aaaaaaaa-0000-4000-8000-000000000003", z = "aaaaaaaa-0000-4000-8000-000000000004";
  // The best match is inserted third, so a result in insertion order would not pass for a ranked
  // one.
  upsertRow(key, b, "[0,2,0]", R"(,"metadata":{"b":1,"a":[true,null]})");
  upsertRow(key, c, "[-1,0,0]");
  // Three times the length of the query vector but the same direction: cosine distance ignores
  // length, so the score is still 1.
  upsertRow(key, a, "[3,0,0]");
  upsertRow(key, z, "[0,0,0]");  // no direction: the distance is NaN
  auto r = call(key, "/kb/search", R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"top_k":10})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = parse(r.body);
  const auto& results = answer.asObject().at("results").asArray();
  ASSERT_EQ(results.size(), 4u);
  // Looked up by id because c and z both score 0, and their order among themselves is not part of
  // the check.
  std::map<std::string, double> score;
  for (const auto& item : results) score[item.asObject().at("id").asString()] = item.asObject().at("score").asNumber();
  EXPECT_EQ(results[0].asObject().at("id").asString(), a);
  EXPECT_DOUBLE_EQ(score[a], 1);
  // The distances of a, b and c from the query are 0, 1 and 2, and the expected scores 1, 0.5 and
  // 0 follow 1 - distance / 2.
  EXPECT_DOUBLE_EQ(score[b], 0.5);
  EXPECT_DOUBLE_EQ(score[c], 0);
  // JSON has no way to write NaN, so the row is reported with a plain 0 instead of being dropped.
  EXPECT_DOUBLE_EQ(score[z], 0);
  // Members in order, metadata keys in byte order.
  EXPECT_NE(r.body.find(R"("id":")" + b + R"(","collection":"notes","content":"text )" + b +
                        R"(","metadata":{"a":[true,null],"b":1,"collection":"notes","permissions":{"users":["alice"]}},"score":0.5})"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(searchIds(key, R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"top_k":1})"),
            std::vector<std::string>{a});
  // A collection that holds no rows gives an empty list and no error.
  EXPECT_EQ(call(key, "/kb/search", R"({"query":"q","collection":"empty","query_embedding":[1,0,0]})").body, R"({"results":[]})");
  // Every admitted search logs the database identity first, whatever its body.
  call(key, "/kb/search", "garbage");
  EXPECT_TRUE(service->waitLog("kb.search db user="));
  const std::string log = service->log();
  std::size_t lines = 0;
  // Starting one past the last hit finds the next line and keeps the loop from matching the same
  // one for ever.
  for (std::size_t p = log.find("kb.search db user="); p != std::string::npos; p = log.find("kb.search db user=", p + 1)) ++lines;
  // The searches with top_k 10 and top_k 1, the one on the empty collection, and the one whose
  // body is garbage. Upserts add no such line.
  EXPECT_EQ(lines, 4u);
}

TEST_F(Kb, SearchRefusalsInOrder) {
  const std::string key = issue({"alice"});
  // Blank text counts as a missing query, and top_k is held to 1 to 50 at both ends. In a list of
  // collections one bad name refuses the request, even next to a good one. A filter path needs the
  // metadata. prefix and permitted characters, and gt takes a number or a string but no boolean.
  struct Case {
    std::string body, code, error;
  } cases[] = {
      {"{", "invalid_request", "unexpected EOF"},
      {R"({"query":" ","query_embedding":[1,0,0],"collection":"a"})", "invalid_request", "query is required"},
      {R"({"query":"q","top_k":51,"collection":"a"})", "invalid_request", "top_k must be between 1 and 50"},
      {R"({"query":"q","top_k":-1,"collection":"a"})", "invalid_request", "top_k must be between 1 and 50"},
      {R"({"query":"q"})", "invalid_request", "collection or collections is required"},
      {R"({"query":"q","collection":"a","collections":["b"]})", "invalid_request", "collection and collections are mutually exclusive"},
      {R"({"query":"q","collection":"Notes"})", "invalid_request", "collection is invalid"},
      {R"({"query":"q","collections":["ok","bad-name"]})", "invalid_request", "collections contains invalid value"},
      {R"({"query":"q","collection":"a","query_embedding":[1,2]})", "invalid_request", "query_embedding must be length 3"},
      {R"({"query":"q","collection":"a","query_embedding":[1,0,0],"filter":{"eq":{"meta.a":1}}})", "invalid_request",
       "filter path must start with metadata."},
      {R"({"query":"q","collection":"a","query_embedding":[1,0,0],"filter":{"eq":{"metadata.a'--":1}}})", "invalid_request",
       "filter path contains invalid characters"},
      {R"({"query":"q","collection":"a","query_embedding":[1,0,0],"filter":{"gt":{"metadata.a":true}}})", "invalid_request",
       "gt must be number or string"},
      {R"({"query":"q","collection":"a","query_embedding":[1,0,0],"filter":{"nin":{"metadata.a":[]}}})", "invalid_request",
       "nin must be a non-empty array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(key, "/kb/search", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body), parse(json::encode(json::Value(json::Object{{"error", c.error}, {"code", c.code}})).value()));
  }
  // A provider that answers with the wrong length gets the same message as a sent vector.
  StubBehaviour wide;
  // The stub now returns five numbers where the table holds vectors of three, and the search below
  // sends no vector, so the provider's answer is used.
  wide.dim = 5;
  stub->behave(wide);
  auto r = call(key, "/kb/search", R"({"query":"q","collection":"a"})");
  EXPECT_EQ(parse(r.body).asObject().at("error").asString(), "embedding dimension mismatch: got 5, expected 3");
}

// Input the database cannot take, or that would buy unbounded work, is the client's mistake: a 400
// before any statement runs or any vector is computed, never a 500 with the database's text.
TEST_F(Kb, ClientInputTheDatabaseCannotTakeIsRefusedFirst) {
  const std::string key = issue({"alice"});
  // Both prefixes are left open on purpose: they end in a comma, and each case adds its members
  // and the closing brace.
  const std::string row = R"({"id":")" + kUuid1 + R"(","embedding":[1,0,0],)";
  const std::string search = R"({"query":"q","collection":"a","query_embedding":[1,0,0],)";
  // PostgreSQL counts the parameters of a statement in 16 bits, so 65535 is the most it takes. A
  // filter of this size has to be turned away by the service with a message about the filter.
  std::string manyLeaves = R"({"and":[)";
  for (int i = 0; i < 65534; ++i) manyLeaves += std::string(i ? "," : "") + R"({"eq":{"metadata.a":"x"}})";
  manyLeaves += "]}";
  // For the chunk limit, size 200 with overlap 199 moves the window by one code point, so 12000
  // letters would give 12000 - 200 + 1 = 11801 chunks. 1e39 is beyond the largest 4-byte float,
  // about 3.4e38. 9007199254740993 is 2^53 + 1, the first integer a double cannot hold.
  struct Case {
    std::string route, body, error;
  } cases[] = {
      {"/kb/upsert", row + R"("content":"x","collection":"My Notes"})", "collection is invalid"},
      {"/kb/upsert", row + R"("content":"x","collection":")" + std::string(5000, 'a') + R"("})", "collection is invalid"},
      {"/kb/upsert", row + R"("content":"x","collection":"<img src=x onerror=alert(1)>"})", "collection is invalid"},
      {"/kb/upsert", row + R"("content":"x","collection":"a\u0000"})", "collection is invalid"},
      {"/kb/upsert", row + R"("content":"a\u0000b"})", "content must not contain NUL characters"},
      {"/kb/upsert", row + R"("content":"x","metadata":{"k":"v\u0000"}})", "metadata must not contain NUL characters"},
      {"/kb/upsert", row + R"("content":"x","metadata":{"k\u0000":1}})", "metadata must not contain NUL characters"},
      {"/kb/upsert", row + R"("content":"x","metadata":{"a":[{"b":"\u0000"}]}})", "metadata must not contain NUL characters"},
      {"/kb/upsert", R"({"id":")" + kUuid1 + R"(","content":"x","embedding":[1e39,0,0]})",
       "embedding values must fit in a 4-byte float"},
      {"/kb/upsert", R"({"auto_chunk":true,"chunk_size":200,"chunk_overlap":199,"content":")" + std::string(12000, 'a') + R"("})",
       "content would make more than 10000 chunks"},
      {"/kb/documents", R"({"doc_id":")" + kDoc + R"(","chunk_size":200,"chunk_overlap":199,"content":")" + std::string(12000, 'a') + R"("})",
       "content would make more than 10000 chunks"},
      {"/kb/search", R"({"query":"q","collection":"a","query_embedding":[0,-1e39,0]})",
       "query_embedding values must fit in a 4-byte float"},
      {"/kb/search", search + R"("filter":{"eq":{"metadata.a":"\u0000"}}})", "filter values must not contain NUL characters"},
      {"/kb/search", search + R"("filter":)" + manyLeaves + "}", "filter has too many values"},
      {"/kb/upsert", row + R"("content":"x","metadata":{"order_id":9007199254740993}})",
       "metadata.order_id: integer 9007199254740993 cannot be held exactly (beyond 2^53 only some can); send it as a string"},
      {"/kb/upsert-batch", R"({"chunks":[{"content":"x","metadata":{"ids":[123456789012345678901]}}]})",
       "metadata.ids.0: integer 123456789012345678901 cannot be held exactly (beyond 2^53 only some can); send it as a string"},
  };
  for (const auto& c : cases) {
    // Cut short because some bodies are very long, the filter with 65534 leaves above all.
    SCOPED_TRACE(c.route + " " + c.body.substr(0, 160));
    auto r = call(key, c.route, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body), parse(json::encode(json::Value(json::Object{{"error", c.error}, {"code", "invalid_request"}})).value()));
  }
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "0");
  // Some of these bodies carry no vector, such as the auto_chunk ones, so a count of zero shows
  // that they were refused before the first embedding call.
  EXPECT_EQ(stub->requests().size(), 0u);
  const std::string log = service->log();
  EXPECT_EQ(log.find("failed: "), std::string::npos) << log;

  // The largest float is still a float; a filter may nest 64 groups deep, as documented.
  auto largest = call(key, "/kb/upsert", R"({"id":")" + kUuid1 + R"(","content":"x","embedding":[3.4028234e38,0,0]})");
  EXPECT_EQ(largest.status, 200) << largest.body;
  // Wraps one leaf in the given number of and-groups: nested(1) is {"and":[{"exists":...}]}. The
  // leaf matches every stored row, because the upsert stamps the collection into the metadata, so
  // depth alone decides the outcome.
  auto nested = [](int groups) {
    std::string s;
    for (int i = 0; i < groups; ++i) s += R"({"and":[)";
    s += R"({"exists":{"metadata.collection":true}})";
    for (int i = 0; i < groups; ++i) s += "]}";
    return s;
  };
  // The one result is the row stored just above; 64 groups are accepted and the next line's 65 are
  // not.
  EXPECT_EQ(searchIds(key, R"({"query":"q","collection":"default","query_embedding":[1,0,0],"filter":)" + nested(64) + "}").size(), 1u);
  auto tooDeep = call(key, "/kb/search", R"({"query":"q","collection":"default","query_embedding":[1,0,0],"filter":)" + nested(65) + "}");
  EXPECT_EQ(parse(tooDeep.body).asObject().at("error").asString(), "filter is nested too deeply");

  // The largest integers a double holds are read back as written.
  auto exact = call(key, "/kb/upsert", row + R"("content":"x","metadata":{"n":9007199254740992,"m":-18014398509481988}})");
  EXPECT_EQ(exact.status, 200) << exact.body;
  auto got = call(key, "/kb/get", R"({"collection":"default","ids":[")" + kUuid1 + R"("]})");
  // 9007199254740992 is 2^53, and 18014398509481988 is 2^54 + 4. Doubles of that size lie 4 apart,
  // so the second is held exactly as well. The search is for the text, since parsing the answer
  // could hide a rounded digit.
  EXPECT_NE(got.body.find(R"("m":-18014398509481988,"n":9007199254740992)"), std::string::npos) << got.body;
  // A search keeps reading a node with several operators by its first one ("and" before "eq").
  EXPECT_EQ(searchIds(key, search + R"("collection":"default","filter":{"eq":{"metadata.n":1},"and":[{}]}})").size(), 1u);
}

TEST_F(Kb, FiltersMatchStoredMetadata) {
  const std::string key = issue({"alice"});
  // The rows differ in type on purpose: year is a number in rows 1 and 2, a string in row 3 and
  // absent in row 4, and flag is true in row 2 but "true" in row 4. That lets one filter show both
  // how values compare and what a missing path does.
  const char* rows[][2] = {
      {"bbbbbbbb-0000-4000-8000-000000000001",
       R"({"lang":"en","year":2024,"tags":["x","y"],"title":"Hello World","n":1000000,"f":0.5,"a":{"b":{"c":1}},)"
       R"("date":"2024-03-01T10:00:00Z","price":9.99})"},
      {"bbbbbbbb-0000-4000-8000-000000000002",
       R"({"lang":"de","year":2023,"tags":["y"],"title":"hallo","flag":true,"date":"2023-12-31","price":100})"},
      {"bbbbbbbb-0000-4000-8000-000000000003", R"({"lang":"en","title":"50% off_sale","year":"2025","price":null})"},
      {"bbbbbbbb-0000-4000-8000-000000000004", R"({"title":"a-secret","v":[1,2],"o":{"k":1},"flag":"true"})"},
  };
  // All rows get the same vector, so ranking plays no part and the filter alone decides which come
  // back.
  for (const auto& row : rows) upsertRow(key, row[0], "[1,0,0]", std::string(R"(,"metadata":)") + row[1]);
  auto ids = [&](const std::string& filter) {
    auto found = searchIds(key, R"({"query":"q","collections":["notes"],"query_embedding":[1,0,0],"top_k":50,"filter":)" + filter + "}");
    std::vector<std::string> suffixes;
    // A uuid has 36 characters, so this keeps the last digit, by which the tables below name the
    // rows. Sorting follows because rows at equal distance have no fixed order.
    for (const auto& id : found) suffixes.push_back(id.substr(35));
    std::sort(suffixes.begin(), suffixes.end());
    return suffixes;
  };
  using V = std::vector<std::string>;
  const V all = {"1", "2", "3", "4"};
  // The spelling of a number does not matter: 1000000, 1e6 and 1000000.0 find the same row. exists
  // looks at the path and ignores the value beside it, here null or 1. contains with text ignores
  // case and finds any part of the string, while with an array it asks for all the listed
  // elements, so ["x","y"] leaves out row 2, which has y alone.
  struct Case {
    std::string filter;
    V want;
  } cases[] = {
      {R"({})", all},
      {R"({"eq":{"metadata.lang":"en"}})", V{"1", "3"}},
      {R"({"eq":{"metadata.year":2024}})", V{"1"}},
      {R"({"eq":{"metadata.year":"2024"}})", V{"1"}},  // a string compares with the text, as always
      {R"({"eq":{"metadata.year":2025}})", V{}},       // the stored "2025" is a string
      {R"({"eq":{"metadata.f":0.5}})", V{"1"}},
      {R"({"eq":{"metadata.n":1000000}})", V{"1"}},
      {R"({"eq":{"metadata.n":1e6}})", V{"1"}},
      {R"({"eq":{"metadata.n":1000000.0}})", V{"1"}},
      {R"({"eq":{"metadata.flag":true}})", V{"2"}},
      {R"({"eq":{"metadata.flag":"true"}})", V{"2", "4"}},
      {R"({"eq":{"metadata.price":null}})", V{"3"}},
      {R"({"eq":{"metadata.v":[1,2]}})", V{"4"}},
      {R"({"eq":{"metadata.v":[2,1]}})", V{}},
      {R"({"eq":{"metadata.o":{"k":1.0}}})", V{"4"}},
      {R"({"in":{"metadata.year":[2023,2024]}})", V{"1", "2"}},
      {R"({"in":{"metadata.year":[2023,"2025"]}})", V{"2", "3"}},
      {R"({"in":{"metadata.price":[null,100]}})", V{"2", "3"}},
      {R"({"contains":{"metadata.title":"WORLD"}})", V{"1"}},
      {R"({"contains":{"metadata.title":"%"}})", V{"3"}},  // pattern characters match only themselves
      {R"({"contains":{"metadata.title":"f_s"}})", V{"3"}},
      {R"({"contains":{"metadata.title":"a_secret"}})", V{}},
      {R"({"contains":{"metadata.title":"A-SECRET"}})", V{"4"}},
      {R"({"contains":{"metadata.tags":["y"]}})", V{"1", "2"}},
      {R"({"contains":{"metadata.tags":["x","y"]}})", V{"1"}},
      {R"({"exists":{"metadata.flag":null}})", V{"2", "4"}},
      {R"({"exists":{"metadata.a.b.c":1}})", V{"1"}},
      {R"({"exists":{"metadata.tags.x":1}})", V{"1"}},
      {R"({"eq":{"metadata.tags.0":"y"}})", V{"2"}},
      {R"({"or":[{"eq":{"metadata.lang":"de"}},{"and":[{"eq":{"metadata.lang":"en"}},{"exists":{"metadata.year":1}}]}]})", V{"1", "2", "3"}},

      // Comparisons: a number orders JSON numbers only, a string JSON strings only.
      {R"({"gt":{"metadata.year":2023}})", V{"1"}},
      {R"({"gte":{"metadata.year":2023}})", V{"1", "2"}},
      {R"({"lt":{"metadata.year":2024}})", V{"2"}},
      {R"({"lte":{"metadata.year":2024.0}})", V{"1", "2"}},
      {R"({"gt":{"metadata.year":"2000"}})", V{"3"}},
      {R"({"gt":{"metadata.price":10}})", V{"2"}},
      {R"({"lt":{"metadata.price":10}})", V{"1"}},  // null is no number
      {R"({"lte":{"metadata.f":0.5}})", V{"1"}},
      {R"({"gt":{"metadata.n":999999.5}})", V{"1"}},
      {R"({"gte":{"metadata.date":"2024-01-01"}})", V{"1"}},
      {R"({"lt":{"metadata.date":"2024"}})", V{"2"}},
      {R"({"lte":{"metadata.date":"2024-03-01T10:00:00Z"}})", V{"1", "2"}},
      {R"({"lt":{"metadata.date":"2024-03-01T10:00:00Z"}})", V{"2"}},
      {R"({"gt":{"metadata.title":"Z"}})", V{"2", "4"}},  // byte order: capitals first
      {R"({"gt":{"metadata.v":0}})", V{}},               // an array is no number
      {R"({"and":[{"gte":{"metadata.year":2023}},{"lt":{"metadata.year":2024}}]})", V{"2"}},

      // Negations: a row without the path matches.
      {R"({"ne":{"metadata.lang":"en"}})", V{"2", "4"}},
      {R"({"ne":{"metadata.year":2024}})", V{"2", "3", "4"}},
      {R"({"ne":{"metadata.price":null}})", V{"1", "2", "4"}},
      {R"({"nin":{"metadata.lang":["en","de"]}})", V{"4"}},
      {R"({"nin":{"metadata.year":[2023,2024]}})", V{"3", "4"}},
      {R"({"ne":{"metadata.a.b.c":1}})", V{"2", "3", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(ids(c.filter), c.want);
  }
  // ne and nin are the exact complements of eq and in, whatever the stored value.
  const char* positives[] = {
      R"({"eq":{"metadata.flag":"true"}})", R"({"eq":{"metadata.price":null}})", R"({"eq":{"metadata.v":[1,2]}})",
      R"({"eq":{"metadata.tags.0":"y"}})", R"({"in":{"metadata.year":[2023,"2025",null]}})",
      R"({"in":{"metadata.title":["hallo"]}})",
  };
  // Taken by value, because the text is rewritten below to turn the operator into its negation.
  for (std::string positive : positives) {
    SCOPED_TRACE(positive);
    const V matched = ids(positive);
    V complement;
    // set_difference needs both ranges sorted; all is written in order and ids sorts its result.
    std::set_difference(all.begin(), all.end(), matched.begin(), matched.end(), std::back_inserter(complement));
    const std::size_t op = positive.find(R"("eq")") != std::string::npos ? positive.find(R"("eq")") : positive.find(R"("in")");
    // The quotes belong to the match, so four characters are replaced. In {"eq":...} op is 1 and
    // the letter at 2 is e, which gives "ne"; an i there gives "nin".
    positive.replace(op, 4, positive[op + 1] == 'e' ? R"("ne")" : R"("nin")");
    // Rows without the path are the delicate ones: in SQL a comparison with NULL is neither true
    // nor false, so a plain negation would lose them from both sides.
    EXPECT_EQ(ids(positive), complement);
  }
}

TEST_F(Kb, ScopeHoldsWhateverTheFilterSays) {
  // A key sees a row when the row's users include all of the key's own. The order in which the
  // users were listed, as in b, a, c, makes no difference.
  const std::string a = issue({"a"}), ab = issue({"a", "b"}), ba = issue({"b", "a", "c"}), b = issue({"b"});
  const std::string rowA = "cccccccc-0000-4000-8000-00000000000a", rowAB = "cccccccc-0000-4000-8000-0000000000ab",
                    rowBAC = "cccccccc-0000-4000-8000-000000000bac";
  upsertRow(a, rowA, "[1,0,0]");
  upsertRow(ab, rowAB, "[1,0,0]");
  // The forged permissions name a alone. If they were kept, the keys for b and for a with b would
  // lose this row in the searches below.
  upsertRow(ba, rowBAC, "[1,0,0]", R"(,"metadata":{"permissions":{"users":["a"]},"collection":"x"})");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // These try to widen the result through the permissions themselves: by matching any row that has
  // them, or by naming another user. The filter can only narrow what the scope already admits, so
  // all four give the same rows.
  const std::vector<std::string> hostile = {
      "{}",
      R"({"or":[{"exists":{"metadata.permissions":1}},{"eq":{"metadata.x":1}}]})",
      R"({"contains":{"metadata.permissions.users":["a"]}})",
      R"({"or":[{"contains":{"metadata.permissions.users":["b"]}},{"contains":{"metadata.permissions.users":["a"]}}]})",
  };
  for (const auto& filter : hostile) {
    SCOPED_TRACE(filter);
    const std::string body = R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"top_k":50,"filter":)" + filter + "}";
    // Each of the three rows has a among its users. The next two keys both need b, which the first
    // row lacks, so they get the other two.
    EXPECT_EQ(sorted(searchIds(a, body)), sorted({rowA, rowAB, rowBAC}));
    EXPECT_EQ(sorted(searchIds(ab, body)), sorted({rowAB, rowBAC}));
    EXPECT_EQ(sorted(searchIds(b, body)), sorted({rowAB, rowBAC}));
  }
  // Listings count only what the key sees; the administrator sees everything.
  EXPECT_EQ(call(a, "/collections", "", "GET").body, R"({"items":[{"name":"notes","count":3}]})");
  EXPECT_EQ(call(ab, "/collections", "", "GET").body, R"({"items":[{"name":"notes","count":2}]})");
  const std::string other = issue({"zz"});
  // A key whose user appears on no row gets an empty list, with no hint that the collection
  // exists.
  EXPECT_EQ(call(other, "/collections", "", "GET").body, R"({"items":[]})");
  auto admin = request(service->port(), "GET", "/admin/collections", {{"X-ADMIN-API-KEY", kAdminKey}});
  EXPECT_EQ(admin->body, R"({"items":[{"name":"notes","count":3}]})");
  // HEAD is refused along with the writing methods, although it often goes with GET.
  for (const char* method : {"POST", "PUT", "HEAD"}) {
    auto r = request(service->port(), method, "/collections", {{"X-API-KEY", other}});
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->body, "");
  }

  // Overwriting another key's row is refused and changes nothing.
  auto takeover = call(b, "/kb/upsert", R"({"id":")" + rowA + R"(","collection":"notes","content":"mine","embedding":[0,1,0]})");
  EXPECT_EQ(takeover.status, 403) << takeover.body;
  EXPECT_EQ(parse(takeover.body).asObject().at("code").asString(), "forbidden");
  // upsertRow wrote this text at the start of the test, so finding it again shows that the refused
  // call did not replace the content.
  EXPECT_EQ(db->scalar("SELECT content FROM kb_doc_chunks WHERE id = $1", {rowA}), "text " + rowA);
  // A key that can see the row may overwrite it, and the row then carries the writer's users.
  auto allowed = call(a, "/kb/upsert", R"({"id":")" + rowAB + R"(","collection":"notes","content":"new","embedding":[1,0,0]})");
  EXPECT_EQ(parse(allowed.body).asObject().at("updated"), json::Value(true));
}

TEST_F(Kb, CollectionsAreListedAsStored) {
  const std::string key = issue({"a"});
  EXPECT_EQ(call(key, "/collections", "", "GET").body, R"({"items":[]})");
  // A name that breaks the rule, as rows written before the upsert enforced it may hold.
  db->exec("INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding, updated_at) "
           "VALUES (gen_random_uuid(), gen_random_uuid(), 0, 'An Odd Name', 'x', '{\"permissions\":{\"users\":[\"a\"]}}', '[1,0,0]', now())");
  // The default collection comes three times, after notes, so that the listing has to group its
  // rows and sort the names itself.
  const char* const names[] = {"notes", "default", "default", "default"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // One digit completes the last group of twelve, which works for up to nine names; a tenth
    // would make the id too long to be a uuid.
    const std::string id = "eeeeeeee-0000-4000-8000-00000000000" + std::to_string(i + 1);
    const auto r = call(key, "/kb/upsert", R"({"id":")" + id + R"(","collection":")" + names[i] +
                                               R"(","content":"x","embedding":[1,0,0]})");
    // Stops at the first failed upsert, as the counts expected below would be wrong without that
    // row.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Names as stored, counted, in ascending order (the same under byte order and a language's).
  EXPECT_EQ(call(key, "/collections", "", "GET").body,
            R"({"items":[{"name":"An Odd Name","count":1},{"name":"default","count":3},{"name":"notes","count":1}]})");
}

}  // namespace
}  // namespace kv::test
