/*
 * Scores passages against a query on the built-in pool, and can load the same kind of model ahead
 * of use. Both paths take their hub settings from hubSettings().
 */
#include "embedding/reranker.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "embedding/builtin.hpp"
#include "embedding/pool_call.hpp"
#include "models/model_registry.hpp"

namespace kv::embedding {

boost::asio::awaitable<Result<std::vector<float>>> rerankLogits(std::string model, std::string query,
                                                                std::vector<std::string> passages) {
  // Taken now, because passages is moved into the request below and its size could no longer be
  // relied on.
  const std::size_t count = passages.size();
  // Named, not a temporary: g++ 12 mishandles brace-initialised temporaries in co_await.
  models::InferenceRequest request{std::move(model), hubSettings(), models::TextRole::query, std::move(query),
                                   std::move(passages), {}};
  auto logits = co_await infer(std::move(request), boost::asio::use_awaitable);
  // A failure passes through unchanged; a success must hold one score per passage.
  if (logits && logits->size() != count) {
    co_return fail("the reranker gave " + std::to_string(logits->size()) + " scores for " + std::to_string(count) + " passages");
  }
  co_return logits;
}

Result<void> fetchRerankModel(const std::string& model) {
  // Local to this call, so the registry goes away on return.
  models::ModelRegistry registry(1);
  auto loaded = registry.getCrossEncoder(model, hubSettings());
  if (!loaded) return fail(loaded.error());
  return {};
}

}  // namespace kv::embedding
