/*
 * Checks the local embedding provider through the path from environment variables to vector. Each
 * test sets variables, calls fromEnvironment and runs the resulting embedder's coroutine to its
 * end. The environment belongs to the whole process, so the fixture clears the four variables
 * around each test.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "embedding/choice.hpp"
#include "embedding/feature_hashing.hpp"

namespace kv::embedding {
namespace {

// The local provider as a request gets it: chosen and sized from the environment.
class LocalProvider : public ::testing::Test {
 protected:
  // Clearing first keeps out values set in the shell that started the tests; clearing afterwards
  // keeps this test's values from later ones.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : {"EMBEDDING_PROVIDER", "LLAMA_CPP_URL", "OPENAI_API_KEY", "EMBEDDING_DIM"}) {
      ::unsetenv(name);
    }
  }

  // The loop must run before get: nothing else drives the coroutine, so get would wait forever. A
  // temporary request is fine, as it lives until the call returns.
  static Result<Vector> embed(const RequestEmbedding& request, std::string text) {
    boost::asio::io_context ioc;
    auto result = boost::asio::co_spawn(ioc, request.embedder->embed(std::move(text), TextRole::document), boost::asio::use_future);
    ioc.run();
    return result.get();
  }
};

// The provider name is accepted with spaces around it and in upper case.
TEST_F(LocalProvider, DimensionFromEmbeddingDim) {
  const struct {
    const char* name;
    std::optional<std::string> dim;
    std::int64_t want;
  } cases[] = {
      {"unset", std::nullopt, 1024},
      {"set with white space", " 8 ", 8},
      {"one", "1", 1},
      {"pgvector's largest", "16000", 16000},
  };
  ::setenv("EMBEDDING_PROVIDER", " LOCAL ", 1);
  ::setenv("LLAMA_CPP_URL", "http://127.0.0.1:1", 1);  // an explicit provider wins
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dim)
      ::setenv("EMBEDDING_DIM", c.dim->c_str(), 1);
    else
      ::unsetenv("EMBEDDING_DIM");
    // Read anew in each turn, because the dimension has just changed.
    const RequestEmbedding request = fromEnvironment();
    EXPECT_EQ(request.dim, c.want);
    const auto vector = embed(request, "a passage about vectors");
    ASSERT_TRUE(vector) << vector.error().message;
    // Exact equality: the provider must add nothing to the direct call.
    EXPECT_EQ(*vector, featureHashingEmbedding("a passage about vectors", c.want));
  }
}

TEST_F(LocalProvider, RefusesMoreDimensionsThanPgvectorStores) {
  ::setenv("EMBEDDING_PROVIDER", "local", 1);
  ::setenv("EMBEDDING_DIM", "16001", 1);
  // One above the largest accepted dimension. The refusal arrives as the error of embed, not from
  // fromEnvironment.
  const auto vector = embed(fromEnvironment(), "text");
  ASSERT_FALSE(vector);
  EXPECT_EQ(vector.error().message, "EMBEDDING_DIM 16001 is above the local embedder's limit of 16000");
}

TEST_F(LocalProvider, OnlyTheExactNameIsAccepted) {
  // Near misses, among them names that merely begin with the accepted one.
  for (const char* name : {"locale", "local-hashing", "lokal"}) {
    SCOPED_TRACE(name);
    ::setenv("EMBEDDING_PROVIDER", name, 1);
    const auto vector = embed(fromEnvironment(), "text");
    ASSERT_FALSE(vector);
    EXPECT_EQ(vector.error().message, std::string("unsupported EMBEDDING_PROVIDER: ") + name);
  }
}

}  // namespace
}  // namespace kv::embedding
