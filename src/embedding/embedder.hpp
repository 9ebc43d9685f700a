#pragma once
// One text to one embedding vector through an outside service, a llama.cpp server's /embedding or
// the OpenAI embeddings endpoint, or in process by the local embedder (local.hpp). The settings
// are read at each request (see settings.hpp), never at start-up, so that a wrong one shows only
// when a vector is needed.
//
// Contract of every embed call of an outside service's embedder:
//   - failures are values whose texts go to the API client unchanged; nothing is logged or retried;
//   - one HTTP request per call, with a deadline of kCallTimeout for the whole exchange;
//   - the calling coroutine's cancellation (the incoming request's) abandons the outgoing request
//     at once and fails the call. As for any awaitable, awaiting one of these after the
//     cancellation has fired throws at the caller's co_await unless the caller turned
//     throw_if_cancelled off;
//   - no shared state: any number of calls may be in flight at once, on one embedder or several,
//     as long as the embedder outlives them. The calling coroutine's executor must be a strand or
//     single-threaded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "models/text_role.hpp"

namespace kv::embedding {

inline constexpr std::chrono::seconds kCallTimeout{15};

using Vector = std::vector<double>;

// A search's query or a stored passage; only asymmetric in-process models tell them apart.
using models::TextRole;

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual boost::asio::awaitable<Result<Vector>> embed(std::string text, TextRole role) const = 0;
};

// What one request embeds with: the settings as they were when it asked, read once.
struct RequestEmbedding {
  std::int64_t dim;  // of stored and searched vectors
  std::shared_ptr<const Embedder> embedder;
};

// Gives a request its embedding settings; the handlers get one instead of reading the settings
// themselves. Called once per request, from any thread.
using EmbeddingSource = std::function<RequestEmbedding()>;

}  // namespace kv::embedding
