// The upsert handler against the real database with an embedder of the test's own: what it is
// asked to embed, how often a request reads its settings, and what a failing chunk leaves behind.
#include <gtest/gtest.h>

#include "access/auth.hpp"
#include "chunking/chunker.hpp"
#include "db/database.hpp"
#include "db/session.hpp"
#include "frame/limits.hpp"
#include "json/codec.hpp"
#include "kb/handlers.hpp"
#include "pg/pool.hpp"
#include "test_database.hpp"
#include "test_loop.hpp"

namespace kv::kb {
namespace {

namespace asio = boost::asio;

// Gives [1,0,0] for every text, and fails every call from the failFrom-th on.
class ScriptedEmbedder final : public embedding::Embedder {
 public:
  explicit ScriptedEmbedder(std::size_t failFrom) : failFrom_(failFrom) {}
  asio::awaitable<Result<embedding::Vector>> embed(std::string text, embedding::TextRole) const override {
    texts_.push_back(std::move(text));
    if (texts_.size() >= failFrom_) co_return fail("scripted failure");
    co_return embedding::Vector{1, 0, 0};
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::size_t failFrom_;
  mutable std::vector<std::string> texts_;  // one thread only
};

class UpsertHandler : public ::testing::Test, protected test::TestLoop {
 protected:
  UpsertHandler()
      : database_(pg::Pool::create(db_.url()).value(), nullptr, db::kDefaultReadWait) {}
  ~UpsertHandler() override { run(database_.close()); }

  // Runs one request through the handler as the key of alice, with the embedder given.
  http::Response upsert(const std::string& body, const std::shared_ptr<const ScriptedEmbedder>& embedder) {
    const auto handler = handleKbUpsert([this, embedder] {
      ++settingsReads_;
      return embedding::RequestEmbedding{3, embedder};
    }, frame::Limits().maxChunks);
    http::Request req;
    req.method = "POST";
    req.body = body;
    req.values.set<access::PermissionsUsersTag>({"alice"});
    http::Response res;
    db::Session session(database_);
    run(handler(session, req, res));
    return res;
  }

  test::TestDatabase db_{3};
  db::Database database_;
  int settingsReads_ = 0;
};

TEST_F(UpsertHandler, ChunksAreEmbeddedInOrderAndAFailureKeepsTheEarlierOnes) {
  std::string content;
  for (int i = 0; i < 12; ++i) content += "Paragraph " + std::to_string(i) + " holds a few words of text.\n\n";
  const auto chunks = chunking::splitIntoChunks(content, 200, 100);
  ASSERT_GE(chunks.size(), 4u);
  const std::string body = R"({"collection":"notes","auto_chunk":true,"chunk_size":200,"content":)" +
                           json::encode(json::Value(content)).value() + "}";

  const auto failing = std::make_shared<const ScriptedEmbedder>(3);
  const auto refused = upsert(body, failing);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"scripted failure","code":"embedding_failed"})");
  EXPECT_EQ(failing->texts(), std::vector<std::string>(chunks.begin(), chunks.begin() + 3));
  const auto kept = db_.query("SELECT chunk_index::text, content FROM kb_doc_chunks ORDER BY chunk_index");
  const test::TestDatabase::Table want = {{"0", chunks[0]}, {"1", chunks[1]}};
  EXPECT_EQ(kept, want);

  // The settings are read once per request, not once per chunk.
  const auto working = std::make_shared<const ScriptedEmbedder>(chunks.size() + 1);
  const auto stored = upsert(body, working);
  EXPECT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(working->texts(), chunks);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM kb_doc_chunks"), std::to_string(2 + chunks.size()));
  EXPECT_EQ(settingsReads_, 2);
}

}  // namespace
}  // namespace kv::kb
