/*
 * Checks the configured dimension, then computes the vector by feature hashing before the
 * coroutine first returns a value.
 */
#include "embedding/local.hpp"

#include "embedding/feature_hashing.hpp"

namespace kv::embedding {

LocalEmbedder::LocalEmbedder(const Settings& settings) : dim_(settings.dim) {}

boost::asio::awaitable<Result<Vector>> LocalEmbedder::embed(std::string text, TextRole) const {
  // Only the upper bound is tested here; settings from readSettings() have a dim of at least 1.
  if (dim_ > kMaxLocalDim) {
    co_return fail("EMBEDDING_DIM " + std::to_string(dim_) +
                   " is above the local embedder's limit of " + std::to_string(kMaxLocalDim));
  }
  co_return featureHashingEmbedding(text, dim_);
}

}  // namespace kv::embedding
