#pragma once
// The cross-encoder that reranks a search's candidates (RERANK_MODEL, from the Hugging Face hub or
// a local folder), run in process on the built-in inference pool whatever the embedding provider
// is; loaded on first use and kept. A search's pairs go to the pool as one batch. A full queue
// fails the call with ErrorKind::busy; the caller's cancellation withdraws it.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kv::embedding {

// One raw logit per passage, scored against the query by the model.
boost::asio::awaitable<Result<std::vector<float>>> rerankLogits(std::string model, std::string query,
                                                                std::vector<std::string> passages);

// Fetches the model into the hub cache and loads it once, on the calling thread: for fetching
// ahead of an offline start.
Result<void> fetchRerankModel(const std::string& model);

}  // namespace kv::embedding
