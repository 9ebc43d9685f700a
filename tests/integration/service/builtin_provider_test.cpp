// The built-in embedder through the service: a real model from the hub, fetched into the tests'
// own cache, searched by meaning; and each way it can fail, answered per request with the reason
// while the service goes on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.hpp"
#include "pgbouncer.hpp"
#include "service_process.hpp"
#include "test_database.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModel = "sentence-transformers/all-MiniLM-L6-v2";

// A text that does not parse is recorded as a failure but the test goes on: the caller gets a
// default Value, so a caller that reads fields has to expect one.
json::Value parse(const std::string& text) {
  auto v = json::parseValue(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

// The result brings its own quotes and escapes, so callers splice it into a JSON body without
// adding quotes around it.
std::string jsonText(const std::string& s) { return json::encode(json::Value(s)).value(); }

// A text of about 250 tokens, to keep the model busy for a while.
std::string longText(int n) {
  // The number n stands in each of the 120 repeats, so texts made with different numbers differ
  // along their whole length, not just at the start.
  std::string s;
  for (int i = 0; i < 120; ++i) s += "passage " + std::to_string(n) + " sentence " + std::to_string(i) + " ";
  return s;
}

// The model's snapshot folder in the tests' cache, fetched by model-embed (our own downloader)
// when missing.
fs::path snapshotFolder() {
  // The hub cache names a model's folder after its id with the slash turned into two dashes. This
  // path and kModel have to change together.
  const fs::path repo = fs::path(KV_TEST_HF_CACHE) / "models--sentence-transformers--all-MiniLM-L6-v2";
  // The presence of refs/main is taken as the sign that the model is cached; the snapshot files
  // themselves are not looked at.
  if (!fs::exists(repo / "refs" / "main")) {
    // An empty array gives the program no text to embed, so the run serves for its download alone.
    // Its output is dropped, while error messages still reach the test's log.
    const std::string command = "echo '[]' | HF_HUB_CACHE=" + std::string(KV_TEST_HF_CACHE) + " " + KV_MODEL_EMBED_BINARY +
                                " " + kModel + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the model could not be fetched from the hub";
  }
  std::ifstream ref(repo / "refs" / "main");
  std::string revision;
  // Reading with >> stops at white space, so a newline at the end of the ref does not get into the
  // folder name.
  ref >> revision;
  return repo / "snapshots" / revision;
}

// A private copy of the model's files, symbolic links resolved, for cases that damage it.
fs::path copyOfModel(const fs::path& into) {
  const fs::path from = snapshotFolder();
  fs::create_directories(into);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    // The path relative to the snapshot keeps sub-folders in place. The iterator reports a folder
    // before its contents, so the target folder exists by the time a file is copied into it.
    const fs::path target = into / entry.path().lexically_relative(from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else {
      // Copying the resolved target yields a real file, so truncating or editing it later changes
      // this copy and leaves the shared cache whole for the other tests.
      fs::copy_file(fs::canonical(entry.path()), target, fs::copy_options::overwrite_existing);
    }
  }
  return into;
}

// A safetensors file starts with its header, so cutting off the second half keeps the description
// of the tensors and loses part of their data.
void truncateFile(const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }

// Replaces the first occurrence only. The text must be present: when find returns npos, replace
// throws std::out_of_range, so a case cannot run on a file that was left unchanged.
void replaceInFile(const fs::path& p, const std::string& from, const std::string& to) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  // The whole file is in memory before the output stream below opens the same path and empties it.
  std::string text = s.str();
  text.replace(text.find(from), from.size(), to);
  std::ofstream(p) << text;
}

// The value of one series of /metrics, 0 when absent.
double metricValue(const std::string& metrics, const std::string& series) {
  // The newline in front and the space behind make the name match whole, so a longer series name
  // that contains it is not taken for it.
  const auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  // The 2 skips the newline and the space: for series "foo" in "\nfoo 3" the match is at 0, and 0
  // + 3 + 2 is the index of the digit.
  return std::strtod(metrics.c_str() + at + series.size() + 2, nullptr);
}

// Each test gets its own database and scratch folder, but no service: the test calls start() with
// the settings it needs. The request helpers depend on that call, which sets both service and key.
class Builtin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same 384 as the length of the vectors the model gives.
    db = std::make_unique<TestDatabase>(384);
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the name, so whatever is left in the folder is removed before use.
    scratch = fs::temp_directory_path() / ("kv-builtin-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
  }
  void TearDown() override {
    // The service goes before the folder, because its settings may point at a model or a cache in
    // there. The database is released later, with the fixture, and so outlives it.
    service.reset();
    fs::remove_all(scratch);
  }

  // The service with the built-in provider on the tests' cache; extra settings win.
  void start(const Env& extra = {}) {
    // A test may call start() several times. The former service is gone before the next one
    // starts, while the database and its rows carry over.
    service.reset();
    Env env = databaseEnv(*db);
    // insert leaves a name that databaseEnv already set as it is, whereas the assignments further
    // down replace earlier values.
    env.insert({{"ADMIN_API_KEY", kAdminKey}, {"EMBEDDING_PROVIDER", "builtin"}, {"HF_HUB_CACHE", KV_TEST_HF_CACHE},
                {"EMBEDDING_THREADS", "2"}});
    // The hub is reached as its Python client reaches it on this machine.
    for (const char* name : {"HF_ENDPOINT", "HF_TOKEN", "HF_HUB_DOWNLOAD_TIMEOUT", "HTTPS_PROXY", "https_proxy",
                             "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    // Applied last, so a case can replace even what was copied from the environment, as the
    // unreachable hub does with HF_ENDPOINT.
    for (const auto& [k, v] : extra) env[k] = v;
    service = std::make_unique<ServiceProcess>(env);
    ASSERT_TRUE(service->waitReady()) << service->log();
    // Each started service issues a fresh key for one user, and post() sends the key of the latest
    // start.
    auto r = request(service->port(), "POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", kAdminKey}},
                     R"({"label":"k","permissions_users":["alice"]})");
    ASSERT_TRUE(r && r->status == 200);
    key = parse(r->body).asObject().at("api_key").asString();
  }
  HttpResponse post(const std::string& target, const std::string& body) {
    auto r = request(service->port(), "POST", target, {{"X-API-KEY", key}}, body);
    EXPECT_TRUE(r) << target << " " << body << "\n" << service->log();
    // With no answer at all the failure is already recorded, and callers get an empty response
    // they can still read a status from.
    return r.value_or(HttpResponse{});
  }
  HttpResponse upsert(const std::string& id, const std::string& content) {
    // The id goes in unescaped, so it must be plain text such as the UUIDs below; the content
    // passes through jsonText.
    return post("/kb/upsert", R"({"id":")" + id + R"(","collection":"notes","content":)" + jsonText(content) + "}");
  }
  std::string metrics() {
    auto r = request(service->port(), "GET", "/metrics", {{"X-ADMIN-API-KEY", kAdminKey}});
    // A failed request reads as an empty text, which metricValue turns into 0, so a polling loop
    // simply tries again.
    return r ? r->body : "";
  }
  std::string rows() { return db->scalar("SELECT count(*) FROM kb_doc_chunks"); }

  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<ServiceProcess> service;
  std::string key;
  fs::path scratch;
};

const std::string kCar = "11111111-1111-4111-8111-111111111111";
const std::string kCat = "22222222-2222-4222-8222-222222222222";
const std::string kInvoice = "33333333-3333-4333-8333-333333333333";

TEST_F(Builtin, SearchesByMeaningWithTheModelsDimension) {
  snapshotFolder();  // EMBEDDING_DIM unset: the dimension is the cached model's, 384
  start();
  ASSERT_EQ(upsert(kCar, "The mechanic replaced the brakes and the tyres of my car.").status, 200);
  ASSERT_EQ(upsert(kCat, "Our kitten sleeps on the sofa all afternoon.").status, 200);
  ASSERT_EQ(upsert(kInvoice, "Invoices are sent on the first day of every month.").status, 200);
  struct Case {
    std::string query, first;
  } cases[] = {
      {"automobile repair", kCar},    // no word in common with the stored text
      {"a young feline napping", kCat},
      {"when do bills arrive", kInvoice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = post("/kb/search", R"({"collection":"notes","top_k":3,"query":)" + jsonText(c.query) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    // With top_k 3 all three stored texts may come back, so finding the right one proves little;
    // it has to be ranked first.
    EXPECT_EQ(parse(r.body).asObject().at("results").asArray().at(0).asObject().at("id").asString(), c.first) << r.body;
  }

  // The stored vector is the one the model gives on its own.
  auto got = post("/kb/get", R"({"collection":"notes","include_embedding":true,"ids":[")" + kCat + R"("]})");
  ASSERT_EQ(got.status, 200) << got.body;
  const json::Value answer = parse(got.body);
  const auto& stored = answer.asObject().at("results").asArray().at(0).asObject().at("embedding").asArray();
  // The text must stay identical to the one stored for kCat, and free of apostrophes, since the
  // shell has it in single quotes.
  const std::string command = "echo '[{\"text\":\"Our kitten sleeps on the sofa all afternoon.\",\"role\":\"document\"}]' | HF_HUB_CACHE=" +
                              std::string(KV_TEST_HF_CACHE) + " " + KV_MODEL_EMBED_BINARY + " " + kModel;
  FILE* out = popen(command.c_str(), "r");
  ASSERT_TRUE(out);
  std::string line;
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, out)) line += buffer;
  pclose(out);
  // The numbers follow the first tab. Without a tab, npos + 1 wraps to 0 and the whole output is
  // read.
  std::istringstream numbers(line.substr(line.find('\t') + 1));
  double dot = 0, a = 0, b = 0, x = 0;
  // If the program printed no numbers, the sums stay 0 and the quotient below is NaN, which fails
  // the comparison instead of passing it.
  for (std::size_t i = 0; i < stored.size() && numbers >> x; ++i) {
    dot += x * stored[i].asNumber();
    a += x * x;
    b += stored[i].asNumber() * stored[i].asNumber();
  }
  ASSERT_EQ(stored.size(), 384u);
  // Cosine similarity compares direction and leaves room for rounding on the way through text and
  // storage. For (1,2) and (2,4) it is 10 / sqrt(5 * 20) = 1.
  EXPECT_GT(dot / std::sqrt(a * b), 0.9999);
}

TEST_F(Builtin, FailuresAreAnsweredPerRequestAndWriteNothing) {
  const fs::path empty = scratch / "empty-cache";
  fs::create_directories(empty);
  const fs::path corrupt = copyOfModel(scratch / "corrupt");
  truncateFile(corrupt / "model.safetensors");
  const fs::path roberta = copyOfModel(scratch / "roberta");
  replaceInFile(roberta / "config.json", "\"model_type\": \"bert\"", "\"model_type\": \"roberta\"");
  int closed = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zero initialisation, so bind picks a free one and getsockname
    // reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    closed = ntohs(a.sin_port);
    ::close(fd);  // bound once and let go: nothing listens there
  }
  // Both hub cases use the empty folder, so the copy in the tests' cache cannot stand in for the
  // download.
  struct Case {
    std::string name;
    Env env;
    std::string message;  // a part of it
  } cases[] = {
      {"unknown model", {{"EMBEDDING_MODEL", "sentence-transformers/no-such-model-anywhere"}}, "is not on the hub"},
      {"hub unreachable",
       {{"HF_HUB_CACHE", empty.string()}, {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed)}},
       "cannot fetch config.json from http://127.0.0.1:"},
      {"offline with an empty cache", {{"HF_HUB_CACHE", empty.string()}, {"HF_HUB_OFFLINE", "1"}}, "HF_HUB_OFFLINE is set"},
      {"truncated weights", {{"EMBEDDING_MODEL", corrupt.string()}, {"EMBEDDING_DIM", "384"}}, "truncated"},
      {"unsupported architecture", {{"EMBEDDING_MODEL", roberta.string()}, {"EMBEDDING_DIM", "384"}},
       "unsupported model architecture: roberta"},
      {"not a model name", {{"EMBEDDING_MODEL", "no spaces/in ids"}}, "neither a folder nor a hub id"},
      {"dimension mismatch", {{"EMBEDDING_DIM", "768"}}, "gives 384 numbers, EMBEDDING_DIM is 768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service becomes ready under each of these settings; the fault shows only in the answer
    // to the upsert.
    start(c.env);
    auto r = upsert(kCar, "a text to embed");
    EXPECT_EQ(r.status, 400) << r.body;
    const json::Value answer = parse(r.body);
    ASSERT_TRUE(answer.isObject()) << r.body;
    EXPECT_EQ(answer.asObject().at("code").asString(), "embedding_failed");
    EXPECT_NE(answer.asObject().at("error").asString().find(c.message), std::string::npos) << r.body;
    // The cases share one database, so a row written by an earlier case would show up here too.
    EXPECT_EQ(rows(), "0");
    auto health = request(service->port(), "GET", "/health");
    EXPECT_TRUE(health && health->status == 200) << "the service did not survive";
  }
}

TEST_F(Builtin, AFailedLoadKeepsNothingAndTheNextRequestLoadsAgain) {
  const fs::path model = copyOfModel(scratch / "model");
  const fs::path whole = scratch / "model.safetensors";
  // The intact copy is taken before the truncation and kept outside the model folder, ready for
  // the repair.
  fs::copy_file(model / "model.safetensors", whole);
  truncateFile(model / "model.safetensors");
  start({{"EMBEDDING_MODEL", model.string()}, {"EMBEDDING_DIM", "384"}});
  EXPECT_EQ(upsert(kCar, "first try").status, 400);
  // The service is not restarted between the two requests, so the second can succeed only if the
  // same process reads the repaired file.
  fs::copy_file(whole, model / "model.safetensors", fs::copy_options::overwrite_existing);
  auto r = upsert(kCar, "second try");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rows(), "1");
}

// Several requests of long texts at once against one thread and a queue of two texts.
TEST_F(Builtin, AFullQueueAnswers503WithItsOwnCode) {
  snapshotFolder();
  start({{"EMBEDDING_THREADS", "1"}, {"EMBEDDING_QUEUE_LIMIT", "2"}, {"EMBEDDING_BATCH", "1"}});
  std::string chunks;
  // A comma goes before each chunk but the first, where i is 0.
  for (int i = 0; i < 8; ++i) chunks += std::string(i ? "," : "") + R"({"content":)" + jsonText(longText(i)) + "}";
  const std::string body = R"({"collection":"notes","chunks":[)" + chunks + "]}";
  // Sized before the threads start: each thread writes to its own element by reference, so the
  // vector must not grow while they run.
  std::vector<HttpResponse> answers(4);
  std::vector<std::thread> clients;
  for (auto& answer : answers) clients.emplace_back([&] { answer = post("/kb/upsert-batch", body); });
  for (auto& t : clients) t.join();
  int busy = 0;
  for (const auto& a : answers) {
    // Timing decides which requests are turned away, so each may end in 200 or 503 and only the
    // presence of one refusal is required.
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(parse(a.body).asObject().at("code").asString(), "embedding_busy");
      EXPECT_NE(a.body.find("the embedding queue is full (2 texts)"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
    }
  }
  EXPECT_GE(busy, 1);
  EXPECT_EQ(upsert(kCat, "the queue has room again").status, 200);
  EXPECT_GE(metricValue(metrics(), R"(korvane_inference_refused_total{provider="builtin"})"), 1);
}

TEST_F(Builtin, AClientThatLeftHasItsTextWithdrawnFromTheQueue) {
  snapshotFolder();
  start({{"EMBEDDING_THREADS", "1"}, {"EMBEDDING_BATCH", "1"}});
  std::string chunks;
  for (int i = 0; i < 8; ++i) chunks += std::string(i ? "," : "") + R"({"content":)" + jsonText(longText(i)) + "}";
  HttpResponse busy;
  // The batch keeps the single thread occupied while the other client comes and goes. Its answer
  // may be read only after the join.
  std::thread slow([&] { busy = post("/kb/upsert-batch", R"({"collection":"notes","chunks":[)" + chunks + "]}"); });

  const std::string leaving = R"({"id":")" + kCar + R"(","collection":"notes","content":"this text is never computed"})";
  // A bare socket can be closed with its answer still unread.
  const int fd = connectLoopback(service->port());
  ASSERT_GE(fd, 0);
  const std::string bytes = "POST /kb/upsert HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + key +
                            "\r\nContent-Length: " + std::to_string(leaving.size()) + "\r\n\r\n" + leaving;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const auto submitted = R"(korvane_inference_submitted_total{provider="builtin"})";
  const auto withdrawn = R"(korvane_inference_withdrawn_total{provider="builtin"})";
  // The slow request's eight texts, then this one: the thread computes one text at a time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ten submissions in all: eight from the batch, one from the leaving client and the start-up
  // load. Closing earlier could cut the client off before its text is queued, leaving nothing to
  // withdraw.
  while (metricValue(metrics(), submitted) < 8 + 1 + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop also ends at its deadline, so the count is checked again here.
  ASSERT_EQ(metricValue(metrics(), submitted), 8 + 1 + 1) << metrics();  // with the start-up load
  ::close(fd);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (metricValue(metrics(), withdrawn) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(metricValue(metrics(), withdrawn), 1) << metrics() << service->log();
  slow.join();
  EXPECT_EQ(busy.status, 200) << busy.body;
  // The slow request's eight texts were computed; the withdrawn one never was.
  EXPECT_EQ(metricValue(metrics(), R"(korvane_inference_texts_total{provider="builtin"})"), 8 + 1);  // + the start-up load
}

}  // namespace
}  // namespace kv::test
