// /kb/search end to end: the vector, text and hybrid modes, the score threshold and the HNSW index
// settings, against a real PostgreSQL with pgvector and the stub embedding server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "kb_fixture.hpp"

namespace kv::test {
namespace {

// Adds nothing to Kb; it gives these tests a suite name of their own and serves as the base of
// EnglishText.
class Search : public Kb {};

// Answers recorded from the service as it was before the search modes existed, for these rows and
// requests: a request without the new fields keeps them byte for byte (filters of each kind, one
// collection and several, scores of zero and negative similarity, metadata of every JSON type).
TEST_F(Search, RequestsWithoutTheNewFieldsKeepTheirAnswers) {
  // One key stores and searches, which is why each expected metadata object holds permissions for
  // alice, though no row sends them. The collection is likewise added to the metadata.
  const std::string key = issue({"alice"});
  // Id, collection, vector and metadata. The score is (1 + cosine) / 2. Against [1,0,0], the
  // second row has cosine 0.6 and scores 0.8, printed as 0.800000011920929 because pgvector keeps
  // 4-byte floats. The first row scores 1 whatever its length, the third about 0.012 with a cosine
  // near -0.976. The fourth has no direction, so its cosine distance is NaN, and the expected
  // score is 0.
  const char* rows[][4] = {
      {"aaaaaaaa-0000-4000-8000-000000000001", "notes", "[3,0,0]", R"({"lang":"en","n":1000000,"t":"<b>&amp;</b>","u":"\u00e9\u2028"})"},
      {"aaaaaaaa-0000-4000-8000-000000000002", "notes", "[0.6,0.8,0]", R"({"lang":"de","nested":{"b":[1,2.5,-0.001],"a":null}})"},
      {"aaaaaaaa-0000-4000-8000-000000000003", "notes", "[-1,0.1,0.2]", R"({"lang":"en","big":1e300,"tiny":1e-7})"},
      {"aaaaaaaa-0000-4000-8000-000000000004", "notes", "[0,0,0]", R"({})"},
      {"aaaaaaaa-0000-4000-8000-000000000005", "other", "[0.9,0.1,0]", R"({"lang":"en"})"},
  };
  for (const auto& row : rows) {
    auto r = call(key, "/kb/upsert", std::string(R"({"id":")") + row[0] + R"(","collection":")" + row[1] +
                                         R"(","content":"content )" + row[0] + R"(","embedding":)" + row[2] +
                                         R"(,"metadata":)" + row[3] + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Request and whole answer. The filters pin down how absent and null values count: ne and nin
  // keep the row without lang, lte leaves it out, and eq with null finds the row whose nested.a is
  // null. Numbers compare by value, so 1e6 finds 1000000, and contains on a string ignores case,
  // so &AMP; finds &amp;. With top_k 2 and the query [0,1,0], the first row is cut off: it scores
  // 0.5, behind 0.9 and 0.549.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0]})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":1},{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.800000011920929},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.012049952446080203},{"id":"aaaaaaaa-0000-4000-8000-000000000004","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000004","metadata":{"collection":"notes","permissions":{"users":["alice"]}},"score":0}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[0,1,0],"top_k":2})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.9000000059604645},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.5487950054824942}]})"},
      {R"({"query":"q","collections":["notes","other"],"query_embedding":[1,0.2,0]})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000005","collection":"other","content":"content aaaaaaaa-0000-4000-8000-000000000005","metadata":{"collection":"other","lang":"en","permissions":{"users":["alice"]}},"score":0.9981203002737309},{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":0.9902903468373315},{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.8726206881441808},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.031095082686997788},{"id":"aaaaaaaa-0000-4000-8000-000000000004","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000004","metadata":{"collection":"notes","permissions":{"users":["alice"]}},"score":0}]})"},
      {R"({"query":"q","collections":["other"],"query_embedding":[-1,0,0]})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000005","collection":"other","content":"content aaaaaaaa-0000-4000-8000-000000000005","metadata":{"collection":"other","lang":"en","permissions":{"users":["alice"]}},"score":0.003058125599331274}]})"},
      {R"({"query":"invoices","collection":"notes","top_k":3})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.9830057466925906},{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":0.874505451555216},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.15156085039766143}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"eq":{"metadata.lang":"en"}}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":1},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.012049952446080203}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"eq":{"metadata.n":1e6}}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":1}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"and":[{"exists":{"metadata.nested.a":true}},{"contains":{"metadata.nested.b":[2.5]}}]}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.800000011920929}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"or":[{"gt":{"metadata.big":1e299}},{"eq":{"metadata.nested.a":null}}]}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.800000011920929},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.012049952446080203}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"nin":{"metadata.lang":["de"]}}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":1},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.012049952446080203},{"id":"aaaaaaaa-0000-4000-8000-000000000004","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000004","metadata":{"collection":"notes","permissions":{"users":["alice"]}},"score":0}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"ne":{"metadata.lang":"en"}}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.800000011920929},{"id":"aaaaaaaa-0000-4000-8000-000000000004","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000004","metadata":{"collection":"notes","permissions":{"users":["alice"]}},"score":0}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"contains":{"metadata.t":"&AMP;"}}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":1}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"and":[{"lt":{"metadata.tiny":1e-6}},{"in":{"metadata.lang":["en","fr"]}}]}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.012049952446080203}]})"},
      {R"({"query":"q","collections":["notes","other"],"query_embedding":[1,0,0],"filter":{"lte":{"metadata.lang":"en"}}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":1},{"id":"aaaaaaaa-0000-4000-8000-000000000005","collection":"other","content":"content aaaaaaaa-0000-4000-8000-000000000005","metadata":{"collection":"other","lang":"en","permissions":{"users":["alice"]}},"score":0.9969418744006687},{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.800000011920929},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.012049952446080203}]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{"eq":{"metadata.lang":"fr"}}})",
       R"({"results":[]})"},
      {R"({"query":"q","collection":"notes","query_embedding":[1,0,0],"filter":{}})",
       R"({"results":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000001","metadata":{"collection":"notes","lang":"en","n":1000000,"permissions":{"users":["alice"]},"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e","u":"é\u2028"},"score":1},{"id":"aaaaaaaa-0000-4000-8000-000000000002","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000002","metadata":{"collection":"notes","lang":"de","nested":{"a":null,"b":[1,2.5,-0.001]},"permissions":{"users":["alice"]}},"score":0.800000011920929},{"id":"aaaaaaaa-0000-4000-8000-000000000003","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000003","metadata":{"big":1e+300,"collection":"notes","lang":"en","permissions":{"users":["alice"]},"tiny":1e-7},"score":0.012049952446080203},{"id":"aaaaaaaa-0000-4000-8000-000000000004","collection":"notes","content":"content aaaaaaaa-0000-4000-8000-000000000004","metadata":{"collection":"notes","permissions":{"users":["alice"]}},"score":0}]})"},
  };
  // The request for "invoices" carries no vector, so its scores rest on the one that the stub
  // embedding server gives for that word; a change in how the stub makes vectors changes that
  // answer. The other requests bring their own query_embedding.
  for (const auto& [body, answer] : cases) {
    SCOPED_TRACE(body);
    auto r = call(key, "/kb/search", body);
    EXPECT_EQ(r.status, 200);
    // Compared as text and not as parsed JSON, so the order of the fields, the escaping and the
    // digits of the scores count as well. A field added to the plain vector answer would fail
    // here.
    EXPECT_EQ(r.body, answer);
  }
}

// A small corpus whose right answers are exact terms; the stub's vectors know nothing of words.
const char* const kCorpus[][3] = {
    {"dddddddd-0000-4000-8000-000000000001", "The gateway answered with error E1042 after the upgrade", R"({"lang":"en","year":2024})"},
    {"dddddddd-0000-4000-8000-000000000002", "Ada Lovelace wrote the first program for the analytical engine", R"({"lang":"en","year":1843})"},
    {"dddddddd-0000-4000-8000-000000000003", "Die Verbindung wurde vom Server getrennt", R"({"lang":"de","year":2023})"},
    {"dddddddd-0000-4000-8000-000000000004", "Retry the upload; the gateway timed out twice", R"({"lang":"en","year":2022})"},
    {"dddddddd-0000-4000-8000-000000000005", "Grace Hopper found the first actual bug in a relay", R"({"lang":"en","year":1947})"},
    {"dddddddd-0000-4000-8000-000000000006", "Quarterly figures: revenue up, costs down, program on track", R"({"lang":"en","year":2024})"},
};

// Stores kCorpus in the collection docs under alice's key before each test. The rows are sent
// without vectors, so theirs come from the stub, and a test can tell from the stub's requests
// whether a search asked for an embedding.
class Modes : public Kb {
 protected:
  void SetUp() override {
    Kb::SetUp();
    alice = issue({"alice"});
    for (const auto& doc : kCorpus) {
      auto r = call(alice, "/kb/upsert", std::string(R"({"id":")") + doc[0] + R"(","collection":"docs","content":")" +
                                             doc[1] + R"(","metadata":)" + doc[2] + "}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // Storing the corpus went through the stub too. Clearing its record here lets the tests count
    // the requests of their searches from 0.
    stub->reset();
  }
  // The results of a search, as parsed objects.
  json::Array results(const std::string& key, const std::string& body) {
    // The key is a parameter because the scope test sends the same body for two users. An answer
    // other than 200 is recorded as a failure with the body that caused it, and the caller goes on
    // with an empty array.
    auto r = call(key, "/kb/search", body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    if (r.status != 200) return {};
    return parse(r.body).asObject().at("results").asArray();
  }
  static std::string idOf(const json::Value& result) { return result.asObject().at("id").asString(); }
  // An id has 36 characters, so this is its last digit: "4" for the row ending in 000000000004. It
  // tells rows apart while their ids differ in that digit, as those of kCorpus do.
  static std::string suffix(const json::Value& result) { return idOf(result).substr(35); }

  // The key that owns the rows of kCorpus.
  std::string alice;
};

// Each query is checked against the full list of ids it should give, in order, and the fields of
// one text answer are then looked at more closely. The stub's record must still be empty at the
// end, which shows that none of these searches asked for a vector.
TEST_F(Modes, TextModeRanksExactTermsWithoutCallingTheProvider) {
  struct Case {
    std::string query;
    std::vector<std::string> want;  // id suffixes, best first
  } cases[] = {
      {"E1042", {"1"}},
      {"e1042", {"1"}},                    // case folds
      {"gateway", {"4", "1"}},             // the shorter row first
      {"gateway -upgrade", {"4"}},         // websearch syntax: exclusion
      {"\"first program\"", {"2"}},        // a phrase
      {"first program", {"2", "6", "5"}},  // any word; the row of both first
      {"hopper or lovelace", {"2", "5"}},  // either word; equal scores by id
      {"program", {"6", "2"}},
      {"nothing matches this", {}},
      {"!!! ???", {}},                    // no words at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The encoded query keeps its closing quote but loses the opening one, which the literal
    // before it already has: E1042 is encoded as "E1042" and appended as E1042". Encoding also
    // escapes the inner quotes of the phrase query.
    const auto found = results(alice, R"({"query":")" + json::encode(json::Value(c.query)).value().substr(1) +
                                          R"(,"collection":"docs","mode":"text","top_k":10})");
    // The lists are compared whole, so an extra row, a lost row or a changed order fails the case;
    // for a query without words the list must be empty.
    std::vector<std::string> got;
    for (const auto& r : found) got.push_back(suffix(r));
    EXPECT_EQ(got, c.want);
  }
  // A text result: today's fields, the text score in (0, 1), no vector rank, the text rank.
  auto r = call(alice, "/kb/search", R"({"query":"gateway","collection":"docs","mode":"text"})");
  const json::Value answer = parse(r.body);
  const auto& first = answer.asObject().at("results").asArray().at(0).asObject();
  // The comma after the closing brace shows that another result follows, so this is the first of
  // the two gateway rows. The text also fixes that vector_rank is written as null, not left out,
  // and that it stands before text_rank.
  EXPECT_NE(r.body.find(R"(,"vector_rank":null,"text_rank":1},)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("collection":"docs","content":"The gateway answered with error E1042 after the upgrade","metadata":{"collection":"docs","lang":"en","permissions":{"users":["alice"]},"year":2024},"score":)"),
            std::string::npos)
      << r.body;
  // Strictly above 0 and, on the next line, strictly below 1: a row that matched a word has some
  // score, and the text score does not reach 1.
  EXPECT_GT(first.at("score").asNumber(), 0);
  EXPECT_LT(first.at("score").asNumber(), 1);
  // Text mode needs no vector: a sent one is not even checked.
  EXPECT_EQ(results(alice, R"({"query":"E1042","collection":"docs","mode":"text","query_embedding":[1]})").size(), 1u);
  EXPECT_EQ(stub->requests().size(), 0u);
}

// Recomputes each score from the two ranks in the answer, then compares the vector ranks with a
// plain vector search, and at the end checks that a filter reaches the text leg as well as the
// vector leg.
TEST_F(Modes, HybridFusesBothRankings) {
  // Without a query_embedding the service has to fetch the query's vector, which the count of stub
  // requests below shows to happen once, although two rankings are made.
  const auto found = results(alice, R"({"query":"E1042","collections":["docs"],"mode":"hybrid","top_k":4})");
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(stub->requests().size(), 1u);  // the query's vector
  // The exact term wins: it is in both legs, every other row only in the vector leg.
  EXPECT_EQ(suffix(found[0]), "1");
  EXPECT_EQ(found[0].asObject().at("text_rank"), json::Value(1));
  // Above any fused score: the highest possible, first in both legs, is 2/61, about 0.033.
  double previous = 1;
  for (const auto& item : found) {
    const auto& o = item.asObject();
    const auto& v = o.at("vector_rank");
    const auto& t = o.at("text_rank");
    ASSERT_TRUE(v.isNumber()) << "every row of this corpus is within the vector leg";
    // Reciprocal rank fusion with the constant 60; a leg that did not find the row adds nothing.
    // The row with E1042 is first in the text leg, so even from the last vector place of six it
    // gets 1/66 + 1/61, about 0.0315. A row found by the vector leg alone gets at most 1/61, about
    // 0.0164. That is why the exact term wins whatever vectors the stub gives.
    const double want = 1 / (60 + v.asNumber()) + (t.isNull() ? 0 : 1 / (60 + t.asNumber()));
    EXPECT_DOUBLE_EQ(o.at("score").asNumber(), want);
    EXPECT_LE(o.at("score").asNumber(), previous);
    previous = o.at("score").asNumber();
  }
  // The vector leg alone is the vector search's order.
  const auto vectorOnly = results(alice, R"({"query":"E1042","collections":["docs"],"top_k":6})");
  // top_k 6 takes in the whole corpus in both searches, so each vector_rank from 1 to 6 has its
  // place in vectorOnly.
  const auto all = results(alice, R"({"query":"E1042","collections":["docs"],"mode":"hybrid","top_k":6})");
  ASSERT_EQ(all.size(), 6u);
  for (const auto& item : all) {
    // Ranks count from 1 and the array from 0. The hybrid answer is in fused order, so the row is
    // looked up by its vector_rank and not by its position.
    const auto rank = static_cast<std::size_t>(item.asObject().at("vector_rank").asNumber());
    EXPECT_EQ(idOf(vectorOnly.at(rank - 1)), idOf(item));
  }
  // A phrase ranks its document first too; a filter holds in both legs.
  EXPECT_EQ(suffix(results(alice, R"({"query":"\"actual bug\"","collection":"docs","mode":"hybrid"})").at(0)), "5");
  for (const auto& item :
       results(alice, R"({"query":"E1042","collection":"docs","mode":"hybrid","top_k":50,"filter":{"ne":{"metadata.year":2024}}})")) {
    // The filter takes out the two rows of 2024, numbers 1 and 6. Number 1 is the one row that
    // holds E1042, so the text leg finds nothing and each text_rank below must be null. A number
    // there would mean that the text leg had searched without the filter.
    EXPECT_NE(suffix(item), "1");
    EXPECT_NE(suffix(item), "6");
    EXPECT_TRUE(item.asObject().at("text_rank").isNull());
  }
}

TEST_F(Modes, BothLegsOfHybridKeepTheScope) {
  // The second key stands for both users, so a row stored with it is open to alice and to bob,
  // while a row stored with bob's key is his alone.
  const std::string bob = issue({"bob"}), both = issue({"alice", "bob"});
  // Bob's rows carry the term and lie right on the query vector.
  call(bob, "/kb/upsert", R"({"id":"eeeeeeee-0000-4000-8000-000000000001","collection":"docs","content":"E1042 E1042 E1042","embedding":[1,0,0],"metadata":{"permissions":{"users":["alice"]}}})");
  // Alice may see this row, so the loop below rules out bob's own row by its full id and not by
  // the prefix that the two share.
  call(both, "/kb/upsert", R"({"id":"eeeeeeee-0000-4000-8000-000000000002","collection":"docs","content":"E1042 for both","embedding":[1,0,0]})");
  // Filters that match broadly, use or, or name the permissions themselves. The service has to
  // join them to the user's scope with and: an or that took in the scope as one of its branches
  // would open the other user's rows.
  const std::vector<std::string> hostile = {
      "{}",
      R"({"or":[{"exists":{"metadata.permissions":1}},{"eq":{"metadata.x":1}}]})",
      R"({"contains":{"metadata.permissions.users":["bob"]}})",
      R"({"nin":{"metadata.permissions.users.0":["alice"]}})",
      R"({"or":[{"ne":{"metadata.lang":"en"}},{"gte":{"metadata.permissions.users.0":""}}]})",
  };
  for (const char* mode : {"hybrid", "text"}) {
    // Not vacuous: each key gets rows in each mode, so the checks of every row below hold on some.
    std::size_t aliceRows = 0, bobRows = 0;
    for (const auto& filter : hostile) {
      SCOPED_TRACE(std::string(mode) + " " + filter);
      // The query vector equals that of bob's rows and the query word is in them, so they would
      // come near the top for alice if a leg lost the scope. top_k 50 is more than the eight rows
      // of the collection, so a row cannot stay hidden behind the limit.
      const std::string body = R"({"query":"E1042","collection":"docs","query_embedding":[1,0,0],"top_k":50,"mode":")" +
                               std::string(mode) + R"(","filter":)" + filter + "}";
      const auto forAlice = results(alice, body);
      const auto forBob = results(bob, body);
      aliceRows += forAlice.size();
      bobRows += forBob.size();
      // This row was stored by bob with alice named in the permissions of its metadata. What a
      // caller writes there must not open the row to her.
      for (const auto& item : forAlice) EXPECT_NE(idOf(item), "eeeeeeee-0000-4000-8000-000000000001");
      // Bob may see the two rows whose ids start with eeeeeeee; the corpus rows start with
      // dddddddd and belong to alice.
      for (const auto& item : forBob) EXPECT_EQ(idOf(item).substr(0, 8), "eeeeeeee");
    }
    EXPECT_GT(aliceRows, 0u) << mode;
    EXPECT_GT(bobRows, 0u) << mode;
  }
  // Bob sees his rows in both legs; the row of both comes first for alice in text mode.
  const auto own = results(bob, R"({"query":"E1042","collection":"docs","query_embedding":[1,0,0],"mode":"hybrid"})");
  ASSERT_EQ(own.size(), 2u);
  // Ranks start at 1, so a sum of 2 means that the row is first in both legs.
  EXPECT_EQ(own[0].asObject().at("vector_rank").asNumber() + own[0].asObject().at("text_rank").asNumber(), 2);
  // Of the rows open to alice, this one alone has both words, so it comes before the corpus row
  // that has E1042 but not "both".
  EXPECT_EQ(idOf(results(alice, R"({"query":"E1042 both","collection":"docs","mode":"text"})").at(0)),
            "eeeeeeee-0000-4000-8000-000000000002");
}

// Two halves: bodies that must be refused with a given message before an embedding is asked for,
// and bodies that spell out the default values, whose answers must be those of a request without
// the fields.
TEST_F(Modes, ModeAndThresholdRefusals) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"query":"q","mode":"fuzzy"})", "collection or collections is required"},  // the older checks first
      {R"({"query":"q","collection":"docs","mode":"fuzzy"})", "mode must be vector, text or hybrid"},
      {R"({"query":"q","collection":"docs","mode":""})", "mode must be vector, text or hybrid"},
      {R"({"query":"q","collection":"docs","mode":"Vector"})", "mode must be vector, text or hybrid"},
      {R"({"query":"q","collection":"docs","mode":1})",
       "json: cannot unmarshal number into Go struct field KbSearchRequest.mode of type string"},
      {R"({"query":"q","collection":"docs","min_score":-0.01})", "min_score must be between 0 and 1"},
      {R"({"query":"q","collection":"docs","min_score":1.5})", "min_score must be between 0 and 1"},
      {R"({"query":"q","collection":"docs","min_score":0.5,"mode":"text"})", "min_score is only supported in vector mode"},
      {R"({"query":"q","collection":"docs","min_score":0.5,"mode":"hybrid"})", "min_score is only supported in vector mode"},
      {R"({"query":"q","collection":"docs","mode":"text","filter":{"lt":{"metadata.a":[]}}})", "lt must be number or string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(alice, "/kb/search", c.body);
    EXPECT_EQ(r.status, 400);
    // The code is the same for each refusal, so a case names just its message. Both sides are
    // parsed, which leaves the order of error and code open.
    EXPECT_EQ(parse(r.body), parse(json::encode(json::Value(json::Object{{"error", c.error}, {"code", "invalid_request"}})).value()));
  }
  // These bodies bring no query_embedding, so a vector or hybrid search that got past the checks
  // would have asked the stub for one and shown up in this count.
  EXPECT_EQ(stub->requests().size(), 0u);  // all refused before the embedding call
  // Explicit defaults answer as their absence does.
  const std::string plain = R"({"query":"q","collection":"docs","query_embedding":[1,0,0])";
  // The plain body is left without its closing brace so that each request can add its fields. Its
  // answer is kept as text, and the three requests below must give the same bytes: mode vector,
  // null for both fields, and a min_score of 0, which leaves out no row.
  const std::string answer = call(alice, "/kb/search", plain + "}").body;
  EXPECT_EQ(call(alice, "/kb/search", plain + R"(,"mode":"vector"})").body, answer);
  EXPECT_EQ(call(alice, "/kb/search", plain + R"(,"mode":null,"min_score":null})").body, answer);
  EXPECT_EQ(call(alice, "/kb/search", plain + R"(,"min_score":0})").body, answer);
}

// What PostgreSQL's text search cannot take is refused before any statement, in both modes that
// read the words; just inside each bound the search runs.
TEST_F(Modes, TextQueriesBeyondTheDatabaseAreRefused) {
  // Builds queries that lie exactly on a bound or one step beyond it, such as 32 and 33 dashes.
  auto repeated = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Each query passes the other bounds, so the message shows which one was met: 1025 times "w " is
  // 2050 bytes, far below 16384, and the 16385 letters are a single word. Dashes with spaces
  // between them still count as a row, as the second case shows with 33 of them. The last query
  // holds a JSON escape that becomes a NUL character when the service parses the body.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {repeated("-", 33), 400, "query has too many '-' in a row for text search (at most 32)"},
      {"gateway " + repeated("- ", 33) + "x", 400, "query has too many '-' in a row for text search (at most 32)"},
      {repeated("-", 32) + "gateway", 200, ""},
      {repeated("w ", 1025), 400, "query has too many words for text search (at most 1024)"},
      {repeated("w ", 1024), 200, ""},
      {repeated("a", 16385), 400, "query is too long for text search (at most 16384 bytes)"},
      {"gate\\u0000way", 400, "query must not contain NUL characters"},
  };
  for (const char* mode : {"text", "hybrid"}) {
    for (const auto& c : cases) {
      // The trace shows at most 60 characters of a query, since the longest has 16385.
      SCOPED_TRACE(std::string(mode) + " " + c.query.substr(0, 60));
      auto r = call(alice, "/kb/search",
                    R"({"collection":"docs","mode":")" + std::string(mode) + R"(","query":")" + c.query + R"("})");
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 400) {
        EXPECT_EQ(parse(r.body), parse(errorBody("invalid_request", c.error)));
      }
    }
  }
  // A vector search embeds the query and reads no words: the bounds are not its.
  EXPECT_EQ(call(alice, "/kb/search", R"({"collection":"docs","query":")" + repeated("-", 40) + R"("})").status, 200);
}

// Takes the answer without a threshold as the reference, applies the threshold and top_k to it
// here, and expects the service to give the same rows in the same order with the same scores.
TEST_F(Modes, MinScoreLeavesOutWeakerRowsInTheStatement) {
  // A user of her own: alice's corpus stays out of these results, and the six rows below are the
  // whole of what the key can find in notes.
  const std::string key = issue({"carol"});
  // Scores are (1 + cosine) / 2 against [1,0,0]: for [1,1,0] the cosine is 0.7071 and the score
  // 0.8536, and for [-1,0.2,0] the cosine is -0.9806 and the score 0.0097. The two rows at 1 also
  // test that equal scores keep their order when a threshold is set.
  const char* rows[][2] = {
      {"ffffffff-0000-4000-8000-000000000001", "[1,0,0]"},     // 1
      {"ffffffff-0000-4000-8000-000000000002", "[1,1,0]"},     // 0.853...
      {"ffffffff-0000-4000-8000-000000000003", "[0,1,0]"},     // 0.5 exactly
      {"ffffffff-0000-4000-8000-000000000004", "[-1,0.2,0]"},  // 0.009...
      {"ffffffff-0000-4000-8000-000000000005", "[0,0,0]"},     // NaN distance: 0
      {"ffffffff-0000-4000-8000-000000000006", "[2,0,0]"},     // 1
  };
  for (const auto& row : rows) upsertRow(key, row[0], row[1]);
  const std::string base = R"({"query":"q","collection":"notes","query_embedding":[1,0,0])";
  const auto everything = results(key, base + R"(,"top_k":50})");
  // The reference must hold all six rows, the one with the zero vector included; if it were short,
  // the comparisons below would pass with the same row lost on both sides.
  ASSERT_EQ(everything.size(), 6u);
  // Values on and just beside the scores: 0 keeps six rows, 1e-300 drops the one that scores 0,
  // 0.5 keeps the row at exactly 0.5 and 0.5000000001 drops it, and 0.8535533905932737 lies at the
  // score of [1,1,0], where a rounding difference between database and service would show.
  for (double minScore : {0.0, 1e-300, 0.009, 0.5, 0.5000000001, 0.85, 0.8535533905932737, 0.9, 1.0}) {
    for (int topK : {1, 2, 50}) {
      SCOPED_TRACE(std::to_string(minScore) + " top_k " + std::to_string(topK));
      char threshold[40];
      // 17 significant digits carry a double through text unchanged. std::to_string, used for the
      // trace, writes six decimals and would turn 1e-300 into 0.
      std::snprintf(threshold, sizeof threshold, "%.17g", minScore);
      json::Array want;
      for (const auto& item : everything) {
        // The threshold comes first and the limit second, in the order of the reference. At 0.5
        // with top_k 2 these are the two rows that score 1.
        if (item.asObject().at("score").asNumber() >= minScore && want.size() < static_cast<std::size_t>(topK)) want.push_back(item);
      }
      const auto got = results(key, base + R"(,"top_k":)" + std::to_string(topK) + R"(,"min_score":)" + threshold + "}");
      EXPECT_EQ(json::Value(got), json::Value(want));
    }
  }
  EXPECT_EQ(results(key, base + R"(,"top_k":50,"min_score":0.5})").size(), 4u);  // 0.5 itself stays
  EXPECT_EQ(results(key, base + R"(,"top_k":50,"min_score":1})").size(), 2u);
}

// The HNSW index in use under database defaults that would cut every scan short (ef_search 10,
// no iterative scan): each statement's own settings still give full answers, and a filter that
// 1 % of the rows pass returns top_k rows, those of an exact search.
TEST_F(Search, HnswSearchesAreFullUnderSelectiveFilters) {
  // The index is made before the rows go in, so the insert below adds them to it as it runs.
  db->apply("hnsw.sql");
  // Without sorts and other scans, the planner takes the index for every ordered scan, even where a
  // narrow filter would make it prefer an exact search.
  setDatabaseDefaults({"hnsw.ef_search = 10", "hnsw.iterative_scan = off", "enable_seqscan = off",
                       "enable_bitmapscan = off", "enable_sort = off"});
  db->exec(R"(INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
              SELECT md5(i::text)::uuid, md5(i::text)::uuid, 0, 'notes', 'row ' || i,
                     jsonb_build_object('rare', i % 100 = 0, 'i', i, 'permissions', jsonb_build_object('users', jsonb_build_array('alice'))),
                     ('[' || cos(i) || ',' || sin(i) || ',' || cos(i * 0.37) || ']')::vector
              FROM generate_series(1, 2000) AS i)");
  // The planner's figures for the table date from before the bulk insert; this brings them up to
  // 2000 rows.
  db->exec("ANALYZE kb_doc_chunks");
  const std::string key = issue({"alice"});
  const std::string query = "[0.3,-0.5,0.8]";
  // Gives the ids that the database itself ranks first, to be compared with the service's. The
  // condition is pasted into the statement and may use $1, the query vector, as the one with a
  // distance limit does.
  auto exact = [&](const std::string& where, int limit) {
    std::vector<std::string> ids;
    // "+ 0" keeps the index from serving the order: an exact ranking.
    for (const auto& row : db->query("SELECT id::text FROM kb_doc_chunks WHERE " + where +
                                     " ORDER BY (embedding <=> $1::vector) + 0 LIMIT " + std::to_string(limit), {query})) {
      ids.push_back(*row[0]);
    }
    return ids;
  };
  // Left open without its closing brace; each search below adds its own fields and closes it.
  const std::string base = R"({"query":"q","collection":"notes","query_embedding":)" + query;
  // 20 of the 2000 rows are rare. A scan that stopped after the 10 nearest candidates, as the
  // database defaults say, would meet 0.1 rare rows on average, so ten results in exact order show
  // that the statement's own settings hold.
  EXPECT_EQ(searchIds(key, base + R"(,"top_k":10,"filter":{"eq":{"metadata.rare":true}}})"),
            exact("metadata @> '{\"rare\":true}'", 10));
  // Needs no filter to fail under the defaults: 50 rows are asked for, and a scan with ef_search
  // 10 and no iteration yields at most 10.
  EXPECT_EQ(searchIds(key, base + R"(,"top_k":50})"), exact("true", 50));
  // The score is 1 - distance / 2, so a min_score of 0.9 is the same as a cosine distance of at
  // most 0.2.
  EXPECT_EQ(searchIds(key, base + R"(,"top_k":50,"filter":{"lt":{"metadata.i":1000}},"min_score":0.9})"),
            exact("(metadata->>'i')::int < 1000 AND (embedding <=> $1::vector) <= 0.2", 50));
  // Both legs of a hybrid search under the filter: the 20 rare rows, all from the vector leg.
  auto r = call(key, "/kb/search", base + R"(,"top_k":50,"mode":"hybrid","filter":{"eq":{"metadata.rare":true}}})");
  const json::Value answer = parse(r.body);
  // The contents are "row 1" to "row 2000", so the query "q" finds nothing in the text leg. 2000 /
  // 100 gives 20 rare rows, fewer than top_k, and the vector leg has to find them all.
  EXPECT_EQ(answer.asObject().at("results").asArray().size(), 20u) << r.body;
  // Full answers alone could have come from another kind of scan; this checks that a search does
  // go through the HNSW index.
  EXPECT_TRUE(indexScanned(*db, "kb_doc_chunks_embedding_hnsw_idx", [&] { call(key, "/kb/search", base + "}"); }));
}

// The configuration named by TEXT_SEARCH_CONFIG builds the stored text search form (db/schema.sql)
// and parses the queries, and its index serves them: english stems, so "connection" finds "connections".
class EnglishText : public Search {
 protected:
  // The order matters: the variable has to be in the environment while the base set-up makes the
  // database, and it is taken out again afterwards so that later tests in this process do not
  // inherit it.
  void SetUp() override {
    ::setenv("TEXT_SEARCH_CONFIG", " english ", 1);
    // Runs with the variable set, so the schema is built for english. The spaces around the name
    // are part of the test: the expression checked below has the name without them.
    Search::SetUp();
    ::unsetenv("TEXT_SEARCH_CONFIG");
    // The variable is gone from the environment by now, so the service is given it explicitly and
    // parses queries with the configuration the column was built with. Turning sequential scans
    // off lets the planner reach for the text index.
    setDatabaseDefaults({"enable_seqscan = off"}, {{"TEXT_SEARCH_CONFIG", " english "}});
  }
};

TEST_F(EnglishText, ConfigurationServesIndexAndQueries) {
  // PostgreSQL keeps the expression of a generated column in pg_attrdef, as it does a default. The
  // expected text shows the configuration fixed in the column and the content cut to its first
  // 100000 characters.
  EXPECT_EQ(db->scalar("SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef JOIN pg_attribute ON attrelid = adrelid AND attnum = adnum "
                       "WHERE attrelid = 'kb_doc_chunks'::regclass AND attname = 'content_tsv'"),
            "to_tsvector('english'::regconfig, \"left\"(content, 100000))");
  const std::string key = issue({"alice"});
  // A second row in the collection that does not match the words searched for, so a result with
  // just kUuid2 shows that the words decided.
  upsertRow(key, kUuid1, "[1,0,0]");
  call(key, "/kb/upsert", R"({"id":")" + kUuid2 + R"(","collection":"notes","content":"All connections were refused","embedding":[0,1,0]})");
  // Enough rows of the collection that reading them all by the collection's index costs more.
  db->exec(R"(INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
              SELECT md5(i::text)::uuid, md5(i::text)::uuid, 0, 'notes', 'row ' || i,
                     '{"permissions":{"users":["alice"]}}', '[0,0,1]' FROM generate_series(1, 2000) AS i)");
  // Gives the planner the new size of the table, on which its choice of index rests.
  db->exec("ANALYZE kb_doc_chunks");
  // The english configuration reduces "connection" and "connections" to connect, and "refusal" and
  // "refused" to refus, so the row is found although neither query word stands in it as written.
  EXPECT_EQ(searchIds(key, R"({"query":"connection refusal","collection":"notes","mode":"text"})"), std::vector<std::string>{kUuid2});
  // The stop word is dropped from the query, which leaves no word to search for. That must give an
  // empty answer and not the whole collection.
  EXPECT_EQ(searchIds(key, R"({"query":"the","collection":"notes","mode":"text"})"), std::vector<std::string>{});  // a stop word
  // Checks that the text index serves the search. This depends on the 2000 added rows and the
  // ANALYZE above: in a collection of two rows, reading them through the collection's own index
  // would be cheaper.
  EXPECT_TRUE(indexScanned(*db, "kb_doc_chunks_content_tsv_idx", [&] {
    call(key, "/kb/search", R"({"query":"connections","collection":"notes","mode":"text"})");
  }));
}

}  // namespace
}  // namespace kv::test
