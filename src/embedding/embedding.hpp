#pragma once
// One text to one embedding vector through an outside service: a llama.cpp server's /embedding or
// the OpenAI embeddings endpoint. Every setting is read from the environment at every call (see
// settings.hpp), so nothing needs preparing at start-up.
//
// Contract shared by the three calls:
//   - failures are values whose texts go to the API client unchanged; nothing is logged or retried;
//   - one HTTP request per call, with a deadline of kCallTimeout for the whole exchange;
//   - the calling coroutine's cancellation (the incoming request's) abandons the outgoing request
//     at once and fails the call. As for any awaitable, awaiting one of these after the
//     cancellation has fired throws at the caller's co_await unless the caller turned
//     throw_if_cancelled off;
//   - no shared state: any number of coroutines may call at once. The calling coroutine's executor
//     must be a strand or single-threaded.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kv::embedding {

inline constexpr std::chrono::seconds kCallTimeout{15};

using Vector = std::vector<double>;

// The configured dimension of stored and searched vectors: EMBEDDING_DIM when it is a positive
// decimal integer (an optional sign, digits only, within 64 bits), else 1024. Never fails.
std::int64_t embeddingDim();

// Chooses the provider (EMBEDDING_PROVIDER, else llama.cpp when LLAMA_CPP_URL is set, else
// OpenAI) when called, and gives that provider's call. dim is passed on to llama.cpp only.
boost::asio::awaitable<Result<Vector>> createEmbeddingWithDim(std::string text, std::int64_t dim);

// The first row of the first element of a llama.cpp answer; fails unless it has exactly dim
// numbers.
boost::asio::awaitable<Result<Vector>> createLlamaCppEmbedding(std::string text, std::int64_t dim);

// The first embedding of an OpenAI answer, of whatever length. Without OPENAI_API_KEY it fails at
// once, without any network traffic.
boost::asio::awaitable<Result<Vector>> createOpenAIEmbedding(std::string text);

}  // namespace kv::embedding
