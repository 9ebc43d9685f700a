#pragma once
// The OpenAI embeddings endpoint, or that of a server speaking its format.
#include <string>

#include "embedding/embedder.hpp"
#include "embedding/settings.hpp"

namespace kv::embedding {

// Gives the first embedding of the answer, of whatever length. Without an API key every call
// fails at once, without any network traffic.
class OpenAIEmbedder final : public Embedder {
 public:
  explicit OpenAIEmbedder(const Settings& settings);
  boost::asio::awaitable<Result<Vector>> embed(std::string text, TextRole role) const override;

 private:
  std::string endpoint_;
  std::string key_;
  std::string model_;
};

}  // namespace kv::embedding
