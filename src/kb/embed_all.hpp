#pragma once
// The vectors of many texts, computed by the embedding provider with a few calls in flight at
// once (kEmbedConcurrency), for the routes that write many rows.
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "embedding/embedder.hpp"

namespace kv::kb {

inline constexpr std::size_t kEmbedConcurrency = 8;

struct EmbedFailure {
  std::size_t index;    // of the text whose call failed (the first such, by position)
  std::string message;  // the provider's
};

// For every i whose vectors[i] is empty, computes the vector of texts[i] (texts and vectors have
// the same length). After the first failure no further call is started. Honours the caller's
// cancellation like any provider call. The caller's executor must be single-threaded or a strand.
boost::asio::awaitable<expected<void, EmbedFailure>> embedMissing(const embedding::Embedder& embedder,
                                                                  const std::vector<std::string>& texts,
                                                                  std::vector<std::vector<double>>& vectors);

}  // namespace kv::kb
