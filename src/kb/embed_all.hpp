#pragma once
// The vectors of the rows that lack one, computed by the embedding provider with a few calls in
// flight at once (kEmbedConcurrency), for the routes that write many rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "embedding/embedder.hpp"
#include "kb/row_batch.hpp"

namespace kv::kb {

inline constexpr std::size_t kEmbedConcurrency = 8;

struct VectorFailure {
  std::size_t index;      // of the row: the first whose call failed, else the first of another length
  unsigned status;        // 400, or 503 for a full queue of the in-process model
  std::string_view code;  // "embedding_failed" (or "embedding_busy") with the provider's message, or "invalid_request"
  std::string message;    // with "embedding must be length %d"
};

// Computes the vector of every row without one from its content; after the first failed call no
// further call is started. Then every row's vector must have dim components. Honours the caller's
// cancellation like any provider call. The caller's executor must be single-threaded or a strand.
boost::asio::awaitable<expected<void, VectorFailure>> completeVectors(const embedding::Embedder& embedder,
                                                                      std::vector<BatchRow>& rows, std::int64_t dim);

}  // namespace kv::kb
