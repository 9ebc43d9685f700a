#pragma once
// The llama.cpp server's /embedding endpoint.
#include <cstdint>
#include <string>

#include "embedding/embedder.hpp"
#include "embedding/settings.hpp"

namespace kv::embedding {

// Gives the first row of the first element of the answer; fails unless it has exactly
// settings.dim numbers.
class LlamaCppEmbedder final : public Embedder {
 public:
  explicit LlamaCppEmbedder(const Settings& settings);
  boost::asio::awaitable<Result<Vector>> embed(std::string text, TextRole role) const override;

 private:
  std::string endpoint_;
  std::int64_t dim_;
};

}  // namespace kv::embedding
