/*
 * Checks how the embedding settings are read from the process environment: dimension, provider,
 * endpoints, model and key. Each test writes variables and then calls the reader, which has to
 * look at the environment on that call, as one process goes through many values. The whole process
 * shares the environment, so the fixture clears these variables around each test.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "embedding/settings.hpp"

namespace kv::embedding {
namespace {

// Each case starts from an environment without any embedding setting.
class EmbeddingSettings : public ::testing::Test {
 protected:
  // Drops what the shell exported; clearing again afterwards keeps the last case from reaching
  // later tests in the same process.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // A variable that a test here sets has to be in this list, or its value outlives the test.
  static void clear() {
    for (const char* name : {"EMBEDDING_PROVIDER", "LLAMA_CPP_URL", "OPENAI_API_KEY",
                             "EMBEDDING_MODEL", "EMBEDDING_DIM", "OPENAI_BASE_URL"}) {
      ::unsetenv(name);
    }
  }
  // nullopt removes the variable, so unset and set-but-empty stay separate cases. The 1 lets
  // setenv replace the value of the previous case.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
};

// White space around the value is dropped, one plus sign is allowed, and the rest must be digits
// giving 1 to the int64 maximum. One past that maximum gives 1024 and is not clamped.
TEST_F(EmbeddingSettings, DimensionIsAPositiveDecimalIntegerOr1024) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::int64_t want;
  } cases[] = {
      {"unset", std::nullopt, 1024},
      {"empty", "", 1024},
      {"blank", " \t\u3000", 1024},
      {"zero", "0", 1024},
      {"negative", "-768", 1024},
      {"minus zero", "-0", 1024},
      {"fraction", "1.5", 1024},
      {"non-numeric", "abc", 1024},
      {"digits then text", "768px", 1024},
      {"two signs", "+-768", 1024},
      {"sign only", "+", 1024},
      {"inner space", "7 68", 1024},
      {"surrounding white space", " 768 ", 768},
      {"Unicode white space", "\u00a0768\u2003", 768},
      {"plus sign", "+768", 768},
      {"leading zeros", "0768", 768},
      {"largest int64", "9223372036854775807", 9223372036854775807},
      {"overflow", "9223372036854775808", 1024},
      {"huge", "99999999999999999999999", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("EMBEDDING_DIM", c.value);
    EXPECT_EQ(embeddingDim(), c.want);
  }
}

// A non-blank provider is trimmed, lower-cased and returned without a check against known names.
// Only an unset or blank one lets the URL decide: llamacpp if that is non-blank, else openai.
TEST_F(EmbeddingSettings, ProviderChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::optional<std::string> llamaURL;
    std::string want;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "openai"},
      {"blank provider, no url", " ", "  ", "openai"},
      {"url only", std::nullopt, "http://127.0.0.1:1", "llamacpp"},
      {"explicit openai wins over url", "  OpenAI \t", "http://127.0.0.1:1", "openai"},
      {"explicit llamacpp without url", "llamacpp", std::nullopt, "llamacpp"},
      {"capitals", "LLAMACPP", std::nullopt, "llamacpp"},
      {"explicit local wins over url", " Local ", "http://127.0.0.1:1", "local"},
      {"with a dot, lower-cased as is", " Llama.CPP ", "http://127.0.0.1:1", "llama.cpp"},
      {"with a hyphen", "llama-cpp", std::nullopt, "llama-cpp"},
      {"non-ASCII capitals lower-cased", "ÖPENAI", std::nullopt, "öpenai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("EMBEDDING_PROVIDER", c.provider);
    set("LLAMA_CPP_URL", c.llamaURL);
    EXPECT_EQ(chosenProvider(), c.want);
  }
}

TEST_F(EmbeddingSettings, EndpointsDropTrailingSlashesOfTheBase) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::string llama;
    std::string openAI;
  } cases[] = {
      {"defaults", std::nullopt, "http://127.0.0.1:8092/embedding",
       "https://api.openai.com/v1/embeddings"},
      {"blank is the default", " \n", "http://127.0.0.1:8092/embedding",
       "https://api.openai.com/v1/embeddings"},
      {"bare host", "http://h:1", "http://h:1/embedding", "http://h:1/v1/embeddings"},
      {"one slash", "http://h:1/", "http://h:1/embedding", "http://h:1/v1/embeddings"},
      {"two slashes", " http://h:1// ", "http://h:1/embedding", "http://h:1/v1/embeddings"},
      {"path kept", "http://h/llama/", "http://h/llama/embedding", "http://h/llama/v1/embeddings"},
      {"inner slashes kept", "http://h//a//", "http://h//a/embedding", "http://h//a/v1/embeddings"},
  };
  // One base feeds both readers. White space has to go before the slashes, since a space after the
  // two slashes would otherwise hide them; then each reader adds its own path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("LLAMA_CPP_URL", c.base);
    set("OPENAI_BASE_URL", c.base);
    EXPECT_EQ(llamaCppEndpoint(), c.llama);
    EXPECT_EQ(openAIEndpoint(), c.openAI);
  }
}

TEST_F(EmbeddingSettings, ModelAndKeyAreTrimmed) {
  // Read before anything is set, so these are the defaults; a missing key is an empty string and
  // no error.
  EXPECT_EQ(embeddingModel(), "text-embedding-3-small");
  EXPECT_EQ(openAIKey(), "");
  set("EMBEDDING_MODEL", " text-embedding-3-large\n");
  set("OPENAI_API_KEY", "\tsk-abc ");
  EXPECT_EQ(embeddingModel(), "text-embedding-3-large");
  EXPECT_EQ(openAIKey(), "sk-abc");
}

}  // namespace
}  // namespace kv::embedding
