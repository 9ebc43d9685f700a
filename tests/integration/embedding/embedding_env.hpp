#pragma once
// The settings the embedding clients read, set for one test and all cleared again afterwards, and
// a call of the embedder they choose.
#include <cstdlib>
#include <string>

#include "embedding/choice.hpp"
#include "run_call.hpp"

namespace kv::test {

class EmbeddingEnv {
 public:
  EmbeddingEnv() { clear(); }
  ~EmbeddingEnv() { clear(); }
  EmbeddingEnv(const EmbeddingEnv&) = delete;
  EmbeddingEnv& operator=(const EmbeddingEnv&) = delete;

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static void clear() {
    for (const char* name :
         {"EMBEDDING_PROVIDER", "LLAMA_CPP_URL", "OPENAI_API_KEY", "EMBEDDING_MODEL",
          "EMBEDDING_DIM", "OPENAI_BASE_URL", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      ::unsetenv(name);
    }
  }
};

// One call, run to its end, of the embedder that the environment chooses now, with dim in place of
// EMBEDDING_DIM.
inline Result<embedding::Vector> embedWithChosen(const std::string& text, std::int64_t dim = 1024) {
  auto settings = embedding::readSettings();
  settings.dim = dim;
  return runCall(embedding::chooseEmbedder(settings)->embed(text, embedding::TextRole::document));
}

}  // namespace kv::test
