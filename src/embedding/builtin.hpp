#pragma once
// The built-in embedder (EMBEDDING_PROVIDER=builtin): a sentence-embedding model from the Hugging
// Face hub or a local folder (EMBEDDING_MODEL), run in process on the inference pool's threads
// (models/inference_pool.hpp), never on the event loop. The pool, its settings (EMBEDDING_THREADS,
// EMBEDDING_QUEUE_LIMIT, EMBEDDING_BATCH) and the loaded models are made on first use and kept for
// the life of the process; the model name and the hub settings are read per request.
//
// A call awaits its text's turn in a batch. The caller's cancellation (its client went away)
// withdraws the text from the queue and fails the call at once. A full queue fails the call with
// ErrorKind::busy. The calling coroutine's executor must be a strand or single-threaded.
#include <cstdint>
#include <string>

#include "embedding/embedder.hpp"
#include "embedding/settings.hpp"
#include "models/hub.hpp"

namespace kv::embedding {

class BuiltinEmbedder final : public Embedder {
 public:
  explicit BuiltinEmbedder(const Settings& settings);
  boost::asio::awaitable<Result<Vector>> embed(std::string text, TextRole role) const override;

 private:
  std::string model_;
  models::HubSettings hub_;
  std::int64_t dim_;
};

// The hub settings from the environment (HF_HUB_CACHE, HF_HOME, HOME, HF_ENDPOINT, HF_TOKEN,
// HF_HUB_OFFLINE, SSL_CERT_FILE, HF_HUB_DOWNLOAD_TIMEOUT).
models::HubSettings hubSettings();

// The dimension a builtin request stores and searches with: EMBEDDING_DIM when set, else the
// model's as its config.json declares it (read from the folder or the cache, never fetched; known
// for good once the model has loaded), else the default 1024.
std::int64_t builtinDim(const std::string& model);

// Queues the loading of the model in the background, so that the first request need not wait
// for a download. Returns at once; a failure shows again at the first request.
void preloadBuiltinModel(const std::string& model);

// Fetches the model into the hub cache (as the settings name it) and loads it once, on the calling
// thread: the model's dimension, or why it cannot be had. For fetching ahead of an offline start.
Result<std::int64_t> fetchBuiltinModel(const std::string& model);

// Ends the inference threads, if they were started, while the event loops that their answers go
// to still exist: the service calls it on its way out, after the requests have drained.
void stopBuiltinPool();

}  // namespace kv::embedding
