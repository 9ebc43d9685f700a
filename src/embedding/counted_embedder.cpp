/*
 * Wraps an embedder so that its calls are timed and counted without changing their results. The
 * metrics are looked up in the registry when a provider's counters are built, and the wrappers
 * only keep a reference to them, so a call does no lookup.
 */
#include "embedding/counted_embedder.hpp"

#include <chrono>

namespace kv::embedding {

namespace {

metrics::Labels byProvider(std::string_view provider) { return {{"provider", std::string(provider)}}; }

}  // namespace

CallCounters::CallCounters(std::string_view provider)
    : calls(metrics::registry().counter("korvane_embedding_calls_total", "Calls to the embedding service, by provider.",
                                        byProvider(provider))),
      errors(metrics::registry().counter("korvane_embedding_errors_total",
                                         "Calls to the embedding service that failed, by provider.",
                                         byProvider(provider))),
      duration(metrics::registry().histogram("korvane_embedding_call_duration_seconds",
                                             "Duration of calls to the embedding service, by provider.",
                                             byProvider(provider))) {}

CountedEmbedder::CountedEmbedder(std::shared_ptr<const Embedder> inner, const CallCounters& counters)
    : inner_(std::move(inner)), counters_(counters) {}

// Records after the inner call has returned, so a call that ends by an exception leaves no trace
// in the metrics. A failed result counts as a call and as an error: three calls with one failure
// add 3 to calls, 1 to errors and three durations.
boost::asio::awaitable<Result<Vector>> CountedEmbedder::embed(std::string text, TextRole role) const {
  const auto start = std::chrono::steady_clock::now();
  auto vector = co_await inner_->embed(std::move(text), role);
  counters_.duration.observe(std::chrono::steady_clock::now() - start);
  counters_.calls.add();
  if (!vector) counters_.errors.add();
  co_return vector;
}

}  // namespace kv::embedding
