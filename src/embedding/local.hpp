#pragma once
// The local embedder (EMBEDDING_PROVIDER=local): vectors computed in process by feature hashing
// (feature_hashing.hpp), with no model, no network and no outside service. Lexical, not
// semantic. A call never waits: it computes on the calling thread, at tens of MB of text per
// second, and ignores cancellation (there is nothing to abandon).
#include <cstdint>

#include "embedding/embedder.hpp"
#include "embedding/settings.hpp"

namespace kv::embedding {

// Gives a unit vector of settings.dim numbers; fails only when that is above kMaxLocalDim.
class LocalEmbedder final : public Embedder {
 public:
  explicit LocalEmbedder(const Settings& settings);
  boost::asio::awaitable<Result<Vector>> embed(std::string text, TextRole role) const override;

 private:
  std::int64_t dim_;
};

}  // namespace kv::embedding
