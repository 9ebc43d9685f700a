// Searches with "rerank" through the service: the first stage's candidates (any mode) scored by the
// real cross-encoder from the tests' hub cache, the bounds of top_n and the refusals, and a
// reranker that cannot run failing the search with its own code instead of answering the first
// stage.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "kb_fixture.hpp"

namespace kv::test {
namespace {

// start() sets no model of its own, so the service's scores agree with modelScore() only while it
// picks this same model by default.
constexpr const char* kRerankModel = "cross-encoder/ms-marco-MiniLM-L6-v2";
// search() and modelScore() share this text, so both score the same pairs.
const std::string kQuery = "How many people live in Berlin?";

// The first stage puts the page of many query words first; the reranker, the one that answers.
const char* const kRows[][3] = {
    {"1", "How many people visit Berlin? Many people live to see Berlin and many people love it.", "[1,0,0]"},
    {"2", "Berlin had a population of 3,520,031 registered inhabitants in an area of 891.82 square kilometers.", "[0,1,0]"},
    {"3", "Berlin is well known for its museums.", "[0.9,0.1,0]"},
    {"4", "People in Paris live near the Seine.", "[0.5,0.5,0]"},
};

// The result carries its own quotes and escapes, so callers splice it into a JSON body without
// adding quotes.
std::string jsonText(const std::string& s) { return json::encode(json::Value(s)).value(); }

// The logistic of the logit that model-rerank (the model on its own) gives for the pair.
double modelScore(const std::string& query, const std::string& passage) {
  // The shell gets this text between single quotes, so neither the query nor the passage may hold
  // an apostrophe; kQuery and the rows of kRows have none.
  const std::string input = "[{\"query\":" + jsonText(query) + ",\"passage\":" + jsonText(passage) + "}]";
  const std::string command = "echo '" + input + "' | HF_HUB_CACHE=" + KV_TEST_HF_CACHE + " " + KV_MODEL_RERANK_BINARY +
                              " " + kRerankModel;
  FILE* out = popen(command.c_str(), "r");
  EXPECT_TRUE(out);
  std::string line;
  char buffer[4096];
  while (out && std::fgets(buffer, sizeof buffer, out)) line += buffer;
  if (out) pclose(out);
  // The logit is the number after the last tab of what the program printed.
  const double logit = std::strtod(line.c_str() + line.rfind('\t') + 1, nullptr);
  // Maps the logit into 0 to 1: a logit of 0 gives 0.5, one of 2 about 0.88.
  return 1.0 / (1.0 + std::exp(-logit));
}

// The newline before the series and the space after it make the match a whole name with its labels
// at the start of a line, so a longer name is not taken. The 2 added to the offset skips those two
// characters. A series that was not printed reads as 0.
double metricValue(const std::string& metrics, const std::string& series) {
  const auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::strtod(metrics.c_str() + at + series.size() + 2, nullptr);
}

class Rerank : public Kb {
 protected:
  // start() has to come before store(), which needs a running service and the key that start()
  // issues.
  void SetUp() override {
    ServiceFixture::SetUp();
    start();
    store();
  }
  // The service with the tests' hub cache, reached as its Python client reaches it here.
  void start(const Env& extra = {}) {
    Env env{{"HF_HUB_CACHE", KV_TEST_HF_CACHE}};
    // A variable that is not set is left out rather than passed on as an empty string.
    for (const char* name : {"HF_ENDPOINT", "HF_TOKEN", "HF_HUB_DOWNLOAD_TIMEOUT", "HTTPS_PROXY", "https_proxy",
                             "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    // Copied last, so a test's own value replaces one taken from the environment.
    for (const auto& [k, v] : extra) env[k] = v;
    // A test may call start() again to change the settings; key is then replaced, and later
    // searches use the new one.
    startService(env);
    key = issue({"alice"});
  }
  void store() {
    for (const auto& row : kRows) {
      // The vector is sent with the row, so the order of the vector ranking is fixed by kRows and
      // not by an embedder.
      auto r = call(key, "/kb/upsert", R"({"id":")" + idOf(std::stoi(row[0])) + R"(","collection":"city","content":)" +
                                           jsonText(row[1]) + R"(,"embedding":)" + row[2] + "}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  // The fields are appended as they stand after the collection, so they must begin with a comma,
  // as in ,"top_k":2.
  HttpResponse search(const std::string& fields) {
    return call(key, "/kb/search", R"({"query":)" + jsonText(kQuery) + R"(,"collection":"city")" + fields + "}");
  }
  // A search that is not answered with 200 is recorded as a failure and gives an empty array, so
  // callers check the size before they index.
  json::Array results(const std::string& fields) {
    auto r = search(fields);
    EXPECT_EQ(r.status, 200) << fields << " -> " << r.body;
    if (r.status != 200) return {};
    return parse(r.body).asObject().at("results").asArray();
  }
  // A failed request gives an empty text, in which metricValue() reads 0.
  std::string metrics() {
    auto r = request(service->port(), "GET", "/metrics", {{"X-ADMIN-API-KEY", kAdminKey}});
    return r ? r->body : "";
  }

  std::string key;
};

TEST_F(Rerank, OrdersTheFirstStageByTheCrossEncoderInEveryMode) {
  std::map<std::string, std::string> contents;
  for (const auto& row : kRows) contents[idOf(std::stoi(row[0]))] = row[1];
  // Counts the candidates handed to the cross-encoder: 4 in each of 3 modes, so 12 at the end.
  int pairs = 0;
  // The vector leg's query is row 1's vector: row 2, the answer, is last there.
  for (const std::string mode : {"vector", "text", "hybrid"}) {
    SCOPED_TRACE(mode);
    const auto fields = [&](int topK) {
      return R"(,"mode":")" + mode + R"(","top_k":)" + std::to_string(topK) +
             (mode == "text" ? "" : R"(,"query_embedding":[1,0,0])");
    };
    const json::Array first = results(fields(3));
    ASSERT_EQ(first.size(), 3u);
    // If row 2 already came first without the reranker, its first place below would prove nothing.
    ASSERT_NE(first[0].asObject().at("id").asString(), idOf(2)) << "the first stage must not already answer";
    // One candidate more than top_k: in vector mode row 2 is fourth, so a reranker given just the
    // first three would not see it.
    const json::Array reranked = results(fields(3) + R"(,"rerank":{"top_n":4})");
    pairs += 4;
    ASSERT_EQ(reranked.size(), 3u);
    EXPECT_EQ(reranked[0].asObject().at("id").asString(), idOf(2));
    const json::Array whole = results(fields(4));
    // Above any logistic score, so the first comparison passes.
    double previous = 2;
    for (const auto& item : reranked) {
      const auto& o = item.asObject();
      const std::string id = o.at("id").asString();
      const double score = o.at("score").asNumber();
      EXPECT_EQ(score, o.at("rerank_score").asNumber()) << id;
      EXPECT_LE(score, previous) << "not sorted by score";
      previous = score;
      EXPECT_NEAR(score, modelScore(kQuery, contents[id]), 1e-5) << id;
      // Its place and score in the first stage of four.
      const auto rank = static_cast<std::size_t>(o.at("first_stage_rank").asNumber());
      // Ranks count from 1. The bounds are checked before whole[rank - 1] is read, since a rank of
      // 0 would wrap round to a huge index.
      ASSERT_TRUE(rank >= 1 && rank <= whole.size()) << rank;
      EXPECT_EQ(whole[rank - 1].asObject().at("id").asString(), id);
      EXPECT_EQ(o.at("first_stage_score").asNumber(), whole[rank - 1].asObject().at("score").asNumber()) << id;
    }
  }
  const std::string m = metrics();
  // Nine searches ran, three per mode, but just the three with rerank may count.
  EXPECT_EQ(metricValue(m, R"(korvane_inference_reranked_searches_total{provider="builtin"})"), 3) << m;
  EXPECT_EQ(metricValue(m, R"(korvane_inference_reranked_pairs_total{provider="builtin"})"), pairs) << m;
}

// The first result tells which path was taken: row 2 when the cross-encoder has ordered the
// candidates, row 1 when the text ranking stands.
TEST_F(Rerank, TopNBoundsTheFirstStageAndOtherValuesAreRefused) {
  const std::string range = "rerank.top_n must be an integer from top_k (2) to 100";
  const std::string shape = R"(rerank must be true or an object such as {"top_n": 30})";
  struct Case {
    std::string fields;
    int status;
    std::size_t results;      // when answered
    std::string firstOrError;  // the first result's id, or the refusal's message
  } cases[] = {
      {R"(,"top_k":2,"rerank":true)", 200, 2, idOf(2)},                 // top_n 30: every row
      {R"(,"top_k":2,"rerank":{})", 200, 2, idOf(2)},
      {R"(,"top_k":2,"rerank":{"top_n":100})", 200, 2, idOf(2)},
      {R"(,"top_k":50,"rerank":true)", 200, 4, idOf(2)},                // top_n capped at 100
      {R"(,"top_k":1,"rerank":{"top_n":1})", 200, 1, idOf(1)},          // only the first stage's first is scored
      {R"(,"top_k":2,"rerank":null)", 200, 2, idOf(1)},                 // as without the field
      {R"(,"top_k":2,"rerank":{"top_n":1})", 400, 0, range},
      {R"(,"top_k":2,"rerank":{"top_n":101})", 400, 0, range},
      {R"(,"top_k":2,"rerank":{"top_n":2.5})", 400, 0, range},
      {R"(,"top_k":2,"rerank":{"top_n":"30"})", 400, 0, range},
      {R"(,"top_k":2,"rerank":false)", 400, 0, shape},
      {R"(,"top_k":2,"rerank":30)", 400, 0, shape},
      {R"(,"top_k":2,"rerank":"yes")", 400, 0, shape},
      {R"(,"top_k":2,"rerank":[30])", 400, 0, shape},
      {R"(,"top_k":2,"rerank":{"top":30})", 400, 0, R"(rerank has an unknown field "top"; only top_n is accepted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto r = search(R"(,"mode":"text")" + c.fields);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      // Compared as parsed JSON, so the order of the fields does not matter.
      EXPECT_EQ(parse(r.body), parse(errorBody("invalid_request", c.firstOrError)));
      continue;
    }
    const json::Array got = parse(r.body).asObject().at("results").asArray();
    ASSERT_EQ(got.size(), c.results) << r.body;
    EXPECT_EQ(got[0].asObject().at("id").asString(), c.firstOrError) << r.body;
  }
}

TEST_F(Rerank, ARerankerThatCannotRunFailsTheSearch) {
  const std::string missingFolder = std::string(KV_TEST_HF_CACHE) + "/no-such-folder";
  struct Case {
    std::string name;
    Env env;
    std::string message;  // a part of it
  } cases[] = {
      {"no such model", {{"RERANK_MODEL", missingFolder}}, "reranking failed: "},
      {"offline without the model", {{"RERANK_MODEL", "cross-encoder/not-in-the-cache"}, {"HF_HUB_OFFLINE", "1"}},
       "HF_HUB_OFFLINE is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the service with the case's model in place of the default; the environment of the
    // case wins over the one start() gathers.
    start(c.env);
    auto r = search(R"(,"mode":"text","rerank":true)");
    EXPECT_EQ(r.status, 503) << r.body;
    const json::Value answer = parse(r.body);
    ASSERT_TRUE(answer.isObject()) << r.body;
    EXPECT_EQ(answer.asObject().at("code").asString(), "rerank_unavailable") << r.body;
    EXPECT_NE(answer.asObject().at("error").asString().find(c.message), std::string::npos) << r.body;
    EXPECT_EQ(search(R"(,"mode":"text")").status, 200) << "a search without rerank still answers";
  }
}

// Long passages against one thread and a queue of five texts: a search's candidates count as
// their number, so the searches that find the queue taken are refused.
TEST_F(Rerank, AFullQueueAnswers503WithItsOwnCode) {
  // With four long rows added to the four short ones, a search has eight candidates, more than the
  // limit of five. Such a search is still expected to succeed when it finds the queue empty, as
  // the last check shows.
  start({{"EMBEDDING_THREADS", "1"}, {"EMBEDDING_QUEUE_LIMIT", "5"}});
  std::string passage;
  for (int i = 0; i < 100; ++i) passage += "Berlin district " + std::to_string(i) + " has many people. ";
  for (int i = 10; i < 14; ++i) {
    auto r = call(key, "/kb/upsert", R"({"id":")" + idOf(i) + R"(","collection":"city","content":)" + jsonText(passage) +
                                         R"(,"embedding":[1,0,0]})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // an element of its own.
  std::vector<HttpResponse> answers(6);
  std::vector<std::thread> clients;
  for (auto& answer : answers) clients.emplace_back([&] { answer = search(R"(,"mode":"text","rerank":{"top_n":8})"); });
  for (auto& t : clients) t.join();
  // Which searches are refused depends on timing, so the test asks for at least one refusal and
  // accepts 200 for the others.
  int busy = 0;
  for (const auto& a : answers) {
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(parse(a.body).asObject().at("code").asString(), "rerank_busy") << a.body;
      EXPECT_NE(a.body.find("the inference queue is full (5 texts)"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
    }
  }
  EXPECT_GE(busy, 1);
  EXPECT_EQ(search(R"(,"mode":"text","rerank":true)").status, 200) << "the queue has room again";
}

}  // namespace
}  // namespace kv::test
