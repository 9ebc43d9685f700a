// The OpenAI client against the stub, over plain HTTP (through OPENAI_BASE_URL) and over HTTPS with
// a certificate made for the test.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "embedding/openai.hpp"
#include "embedding_env.hpp"
#include "run_call.hpp"
#include "stub_suite.hpp"

namespace kv::test {
namespace {

using embedding::Vector;

// Most tests build the OpenAI client directly through embed(); those that call embedWithChosen
// also cover the choice of provider, and pass a dim of 1024 along.
class OpenAIProvider : public StubSuite {
 protected:
  void SetUp() override {
    StubSuite::SetUp();
    env_.set("OPENAI_BASE_URL", stub_->baseURL());
    env_.set("OPENAI_API_KEY", "sk-test");
  }
  // The embedder is a temporary that lives until the end of the full expression, which is enough
  // because runCall runs the call to its end before it returns. Settings are read on each call, so
  // changes to env_ count at once.
  static Result<Vector> embed(const std::string& text) {
    return runCall(embedding::OpenAIEmbedder(embedding::readSettings()).embed(text, embedding::TextRole::document));
  }

  EmbeddingEnv env_;
};

TEST_F(OpenAIProvider, SendsInputModelAndFormatWithTheBearerKey) {
  // The key is trimmed of spaces and tabs before it goes into the header, and the model name below
  // is trimmed as well.
  env_.set("OPENAI_API_KEY", " sk-test\t");
  const auto r = embed("a<b>&c");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 1024u);
  env_.set("EMBEDDING_MODEL", " text-embedding-3-large ");
  ASSERT_TRUE(embed("x"));

  const auto seen = stub_->requests();
  // The first request went out before EMBEDDING_MODEL was set and so shows the default model; the
  // second shows the configured one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/embeddings");
  EXPECT_EQ(
      seen[0].body,
      R"({"input":"a\u003cb\u003e\u0026c","model":"text-embedding-3-small","encoding_format":"float"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[1].body,
            R"({"input":"x","model":"text-embedding-3-large","encoding_format":"float"})");
}

TEST_F(OpenAIProvider, ChosenByDefaultAndByName) {
  // Nothing chosen and no llama.cpp server: OpenAI.
  EXPECT_TRUE(embedWithChosen("x"));
  // Named in capitals with spaces, over a configured llama.cpp server.
  env_.set("EMBEDDING_PROVIDER", " OPENAI ");
  // Nothing of the stub is at this address, so a call sent there would not raise the stub's count.
  // The count of 2 below shows that both calls went to OpenAI.
  env_.set("LLAMA_CPP_URL", "http://127.0.0.1:1");
  EXPECT_TRUE(embedWithChosen("x"));
  EXPECT_EQ(stub_->requests().size(), 2u);

  // The accepted name is llamacpp, without the dot. An unknown name is an error and does not fall
  // back on another provider, so the count stays at 2.
  env_.set("EMBEDDING_PROVIDER", "llama.cpp");
  const auto r = embedWithChosen("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported EMBEDDING_PROVIDER: llama.cpp");
  EXPECT_EQ(stub_->requests().size(), 2u);
}

TEST_F(OpenAIProvider, MissingKeyFailsWithoutTraffic) {
  // A key of nothing but white space is empty once trimmed and counts as not set.
  env_.set("OPENAI_API_KEY", " \n ");
  // Both ways to the client must report it: built directly and picked by the provider choice.
  for (const auto& r : {embed("x"), embedWithChosen("x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "OPENAI_API_KEY is not set");
  }
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(OpenAIProvider, VectorOfAnyLengthIsReturnedUnchanged) {
  StubBehaviour b;
  // embedWithChosen asks for 1024, yet the 5 numbers come back as they are: unlike the llama.cpp
  // client, this one does not compare the length with dim.
  b.dim = 5;
  stub_->behave(b);
  const auto r = embedWithChosen("x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 5u);
}

TEST_F(OpenAIProvider, StatusOutside2xxFails) {
  for (int status : {300, 404, 500}) {
    SCOPED_TRACE(status);
    stub_->behave(answering(status, std::nullopt));
    EXPECT_EQ(embed("x").error().message,
              "embedding request failed with status " + std::to_string(status));
  }
  // Any 2xx status is read as an answer; 204 below is accepted as well and fails only because
  // there is no body to parse.
  stub_->behave(answering(201, R"({"data":[{"embedding":[0.25]}]})"));
  EXPECT_EQ(embed("x").value(), Vector{0.25});
  stub_->behave(answering(204, std::nullopt));
  EXPECT_EQ(embed("x").error().message, "EOF");
}

TEST_F(OpenAIProvider, AnswerBodies) {
  // There is no dim here, since this client takes a vector of any length. Only the first element
  // of data counts: an empty embedding there is an error even if the second element has numbers.
  struct Case {
    const char* name;
    std::string body;
    std::optional<Vector> want;
    std::string error;
  } cases[] = {
      {"first element of several", R"({"data":[{"embedding":[1.5,-2]},{"embedding":[3]}]})",
       Vector{1.5, -2}, ""},
      {"letter case and unknown members",
       R"({"object":"list","DATA":[{"Embedding":[1e-7],"index":0}]} x)", Vector{1e-7}, ""},
      {"empty data", R"({"data":[]})", std::nullopt, "embedding response is empty"},
      {"null data", R"({"data":null})", std::nullopt, "embedding response is empty"},
      {"no data", "{}", std::nullopt, "embedding response is empty"},
      {"element without embedding", R"({"data":[{}]})", std::nullopt,
       "embedding response is empty"},
      {"empty embedding", R"({"data":[{"embedding":[]},{"embedding":[1]}]})", std::nullopt,
       "embedding response is empty"},
      {"array instead of object", R"([{"embedding":[1]}])", std::nullopt,
       "json: cannot unmarshal array into Go value of type embeddingResponse"},
      {"string instead of number", R"({"data":[{"embedding":["1"]}]})", std::nullopt,
       "json: cannot unmarshal string into Go struct field embeddingData.embedding of type "
       "float64"},
      {"not JSON", "Internal error", std::nullopt,
       "invalid character 'I' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->behave(answering(200, c.body));
    const auto r = embed("x");
    expectVectorOrFailure(r, c.want, c.error);
  }
}

// HTTPS against a stub whose self-signed certificate is trusted only through SSL_CERT_FILE.
class OpenAIOverTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("kv-embedding-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' 2>/dev/null";
    // On failure this returns from the function at once, so stub_ stays null, and SetUp looks for
    // exactly that.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    StubEmbeddingServer::Options options;
    options.tlsCert = (dir_ / "cert.pem").string();
    options.tlsKey = (dir_ / "key.pem").string();
    stub_ = new StubEmbeddingServer(options);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the certificate could not be
    // made.
    delete stub_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!stub_) GTEST_SKIP() << "no certificate";
    env_.set("OPENAI_API_KEY", "sk-test");
  }

  static std::filesystem::path dir_;
  // Created once and shared by the tests of this suite, which owns it from SetUpTestSuite to
  // TearDownTestSuite.
  static StubEmbeddingServer* stub_;
  EmbeddingEnv env_;
};
std::filesystem::path OpenAIOverTLS::dir_;
StubEmbeddingServer* OpenAIOverTLS::stub_ = nullptr;

TEST_F(OpenAIOverTLS, TrustedCertificateIsAccepted) {
  env_.set("OPENAI_BASE_URL", stub_->baseURL());
  // The certificate is self-signed, so naming it as the trust store makes it its own authority.
  // env_ clears the variable after the test.
  env_.set("SSL_CERT_FILE", (dir_ / "cert.pem").string());
  const auto r = runCall(embedding::OpenAIEmbedder(embedding::readSettings()).embed("x", embedding::TextRole::document));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 1024u);
}

TEST_F(OpenAIOverTLS, UntrustedCertificateOrWrongHostIsRefused) {
  const std::string port = std::to_string(stub_->port());
  // The second case reaches the same server under the name localhost. The certificate is trusted
  // there, so the host name is the only thing left to refuse.
  struct Case {
    const char* name;
    std::string base;
    bool trusted;
    std::string error;
  } cases[] = {
      {"not in the trust store", stub_->baseURL(), false,
       "Post \"" + stub_->baseURL() +
           "/v1/embeddings\": tls: failed to verify certificate: x509: certificate signed by "
           "unknown authority"},
      {"certificate for another host", "https://localhost:" + port, true,
       "Post \"https://localhost:" + port +
           "/v1/embeddings\": tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("OPENAI_BASE_URL", c.base);
    // Nothing unsets the variable between cases, so the untrusted case has to stay ahead of the
    // trusted one.
    if (c.trusted) env_.set("SSL_CERT_FILE", (dir_ / "cert.pem").string());
    const auto r = runCall(embedding::OpenAIEmbedder(embedding::readSettings()).embed("x", embedding::TextRole::document));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace kv::test
