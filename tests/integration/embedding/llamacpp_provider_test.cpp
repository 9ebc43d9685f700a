// The llama.cpp client against the stub: what goes on the wire, how answers are read, and every
// failure text.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "closed_port.hpp"
#include "embedding_env.hpp"
#include "run_call.hpp"
#include "stub_suite.hpp"

namespace kv::test {
namespace {

using embedding::Vector;
using namespace std::chrono_literals;

// env_ clears the embedding settings when a test starts and again when it ends, so what one test
// sets here does not reach the next.
class LlamaCppProvider : public StubSuite {
 protected:
  void SetUp() override {
    StubSuite::SetUp();
    // With EMBEDDING_PROVIDER cleared, this address alone makes the choice fall on the llama.cpp
    // client.
    env_.set("LLAMA_CPP_URL", stub_->baseURL());
  }

  // The settings are read again on each call, so a test may change env_ between two calls. A small
  // dim lets a case answer with a vector of one or two numbers.
  static Result<Vector> embed(const std::string& text, std::int64_t dim = 1024) {
    return embedWithChosen(text, dim);
  }
  static std::string endpoint() { return stub_->baseURL() + "/embedding"; }

  EmbeddingEnv env_;
};

TEST_F(LlamaCppProvider, SendsTheContentAndReadsTheFirstRow) {
  const std::string text = "a <b> & c \u2028 \u00e9 \"q\"";
  const auto first = embed(text);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 1024u);
  // Equal text must give an equal vector and other text a different one, so the answers do follow
  // the content that was sent.
  const auto again = embed(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  const auto other = embed("another text");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);

  const auto seen = stub_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/embedding");
  // The raw literals hold the backslash sequences as they stand on the wire, while the middle
  // literal is an ordinary one, so its escape is the character itself. Together they require that
  // angle brackets, the ampersand and U+2028 go out escaped and that the accented letter goes out
  // as plain UTF-8.
  EXPECT_EQ(seen[0].body, R"({"content":"a \u003cb\u003e \u0026 c \u2028 )"
                          "\u00e9"
                          R"( \"q\""})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST_F(LlamaCppProvider, BaseURLPathIsKeptWithoutDoubledSlashes) {
  // The spaces around the address and both trailing slashes must go, while the path stays:
  // /llama// followed by /embedding becomes /llama/embedding.
  env_.set("LLAMA_CPP_URL", " " + stub_->baseURL() + "/llama// ");
  const auto r = embed("x");
  ASSERT_FALSE(r);  // the stub serves /embedding only
  EXPECT_EQ(r.error().message, "llama.cpp embedding request failed with status 404");
  const auto seen = stub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/llama/embedding");
}

TEST_F(LlamaCppProvider, DefaultServerIsLocalPort8092) {
  // The provider has to be named here, because without LLAMA_CPP_URL the choice would otherwise
  // fall on OpenAI.
  env_.set("EMBEDDING_PROVIDER", "llamacpp");
  ::unsetenv("LLAMA_CPP_URL");
  StubEmbeddingServer::Options options;
  options.port = 8092;
  std::optional<StubEmbeddingServer> local;
  // The port is fixed by the client's default, so another process may already hold it. That says
  // nothing about the client, hence a skip and not a failure.
  try {
    local.emplace(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 8092 is taken: " << e.what();
  }
  const auto r = embed("x");
  ASSERT_TRUE(r) << r.error().message;
  const auto seen = local->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/embedding");
}

TEST_F(LlamaCppProvider, StatusOutside2xxFails) {
  for (int status : {300, 404, 500}) {
    SCOPED_TRACE(status);
    // The body is a valid answer for dim 1, so the status alone can cause the failure; 300 is the
    // first value above the accepted range.
    stub_->behave(answering(status, "[{\"embedding\":[[1]]}]"));
    const auto r = embed("x", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "llama.cpp embedding request failed with status " + std::to_string(status));
  }
  stub_->behave(answering(201, "[{\"embedding\":[[1]]}]"));
  EXPECT_EQ(embed("x", 1).value(), Vector{1});
  // 204 counts as success too, so the client goes on to read the body, and the error comes from
  // finding it empty.
  stub_->behave(answering(204, std::nullopt));
  EXPECT_EQ(embed("x", 1).error().message, "EOF");
}

TEST_F(LlamaCppProvider, AnswerBodies) {
  // A case has either want or error. dim matches the length of the row in the cases meant to
  // succeed, and only the last case is about a wrong length. The first row of the first element
  // decides alone: in the first case 9,9,9 and 7,7,7 are ignored, and an empty first row is an
  // error even when a full row follows it.
  struct Case {
    const char* name;
    std::string body;
    std::int64_t dim;
    std::optional<Vector> want;
    std::string error;
  } cases[] = {
      {"several rows and elements: first row of the first",
       R"([{"embedding":[[0.5,-1.25,3e-7],[9,9,9]]},{"embedding":[[7,7,7]]}])", 3,
       Vector{0.5, -1.25, 3e-7}, ""},
      {"letter case, unknown members and trailing bytes",
       R"([{"EMBEDDING":[[1,2]],"index":0}] trailing)", 2, Vector{1, 2}, ""},
      {"empty array", "[]", 3, std::nullopt, "llama.cpp embedding response is empty"},
      {"null", "null", 3, std::nullopt, "llama.cpp embedding response is empty"},
      {"no embedding member", "[{}]", 3, std::nullopt, "llama.cpp embedding response is empty"},
      {"no rows", R"([{"embedding":[]}])", 3, std::nullopt,
       "llama.cpp embedding response is empty"},
      {"null rows", R"([{"embedding":null}])", 3, std::nullopt,
       "llama.cpp embedding response is empty"},
      {"empty first row", R"([{"embedding":[[],[1,2,3]]}])", 3, std::nullopt,
       "llama.cpp embedding response is empty"},
      {"object instead of array", R"({"embedding":[[1,2,3]]})", 3, std::nullopt,
       "json: cannot unmarshal object into Go value of type []llamaCppEmbeddingItem"},
      {"string instead of number", R"([{"embedding":[["1"]]}])", 1, std::nullopt,
       "json: cannot unmarshal string into Go struct field llamaCppEmbeddingItem.embedding of type "
       "float64"},
      {"not JSON", "<html>", 3, std::nullopt,
       "invalid character '<' looking for beginning of value"},
      {"cut short JSON", R"([{"embedding":[[1,)", 3, std::nullopt, "unexpected EOF"},
      {"empty body", "", 3, std::nullopt, "EOF"},
      {"wrong dimension", R"([{"embedding":[[1,2]]}])", 3, std::nullopt,
       "embedding dimension mismatch: got 2, expected 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->behave(answering(200, c.body));
    const auto r = embed("x", c.dim);
    expectVectorOrFailure(r, c.want, c.error);
  }
}

TEST_F(LlamaCppProvider, DimensionMismatchAgainstTheConfiguredDefault) {
  StubBehaviour b;
  b.dim = 768;
  stub_->behave(b);
  // EMBEDDING_DIM is cleared by env_, so embeddingDim() yields its default of 1024, which the
  // stub's 768 numbers do not meet.
  const auto r = embed("x", embedding::embeddingDim());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "embedding dimension mismatch: got 768, expected 1024");
}

TEST_F(LlamaCppProvider, FailureFromTheNthCallOn) {
  auto b = answering(500, std::nullopt);
  // Calls one and two still get the stub's ordinary answer; the third and the fourth both fail, so
  // the failure lasts once it has begun.
  b.fromCall = 3;
  stub_->behave(b);
  EXPECT_TRUE(embed("one"));
  EXPECT_TRUE(embed("two"));
  EXPECT_EQ(embed("three").error().message, "llama.cpp embedding request failed with status 500");
  EXPECT_EQ(embed("four").error().message, "llama.cpp embedding request failed with status 500");
}

TEST_F(LlamaCppProvider, TransportFailuresKeepThePostForm) {
  // Must live until the loop ends: the object holds the port, and once it is gone another process
  // could listen there.
  const ClosedPort port;
  const std::string closed = port.address();
  // The first two cases get as far as connecting, and the password must not show in the message.
  // The last two fail on the address itself; without a scheme it does not even parse, so that
  // message has no Post prefix.
  struct Case {
    const char* name;
    std::string base;
    std::string error;
  } cases[] = {
      {"refused", "http://" + closed,
       "Post \"http://" + closed + "/embedding\": dial tcp " + closed +
           ": connect: connection refused"},
      {"password masked", "http://llama:pw@" + closed + "/",
       "Post \"http://llama:***@" + closed + "/embedding\": dial tcp " + closed +
           ": connect: connection refused"},
      {"unsupported scheme", "ftp://" + closed,
       "Post \"ftp://" + closed + "/embedding\": unsupported protocol scheme \"ftp\""},
      {"no scheme", closed, "parse \"" + closed + "/embedding\": invalid URL: mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("LLAMA_CPP_URL", c.base);
    const auto r = embed("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(LlamaCppProvider, CancellationOfTheCallerAbandonsTheCall) {
  StubBehaviour hang;
  hang.mode = "hang";
  stub_->behave(hang);
  // Declared before pending and therefore destroyed after it, so the embedder outlives the call
  // running in the background.
  const auto embedder = embedding::fromEnvironment().embedder;
  BackgroundCall<Result<Vector>> pending(embedder->embed("x", embedding::TextRole::document));
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Cancelling before the stub has seen the request would test a call that had hardly begun. The
  // limit of 10 seconds keeps a request that never arrives from blocking the test forever.
  while (stub_->requests().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  pending.cancel();
  // Well inside the 15 s deadline: only the cancellation can have ended it.
  const auto r = pending.wait(10s);
  // Two layers: the optional tells whether the call ended within the wait, the Result inside it
  // how the call ended.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "Post \"" + endpoint() + "\": context canceled");
}

// The one test that waits out the real 15-second deadline.
TEST_F(LlamaCppProvider, ServerThatNeverAnswersFailsAfterTheDeadline) {
  StubBehaviour hang;
  hang.mode = "hang";
  stub_->behave(hang);
  const auto started = std::chrono::steady_clock::now();
  const auto r = embed("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Post \"" + endpoint() +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // Only the lower bound is checked: the call must not give up before kCallTimeout, and a slow
  // machine may take longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, embedding::kCallTimeout);
}

}  // namespace
}  // namespace kv::test
