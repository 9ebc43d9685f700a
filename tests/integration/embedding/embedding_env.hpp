#pragma once
// The settings the embedding clients read, set for one test and all cleared again afterwards.
#include <cstdlib>
#include <string>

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

}  // namespace kv::test
