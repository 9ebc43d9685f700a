#include "embedding/embedding.hpp"

#include "embedding/settings.hpp"

namespace kv::embedding {

namespace {

boost::asio::awaitable<Result<Vector>> unsupported(std::string provider) {
  co_return fail("unsupported EMBEDDING_PROVIDER: " + provider);
}

}  // namespace

// A plain function handing over the chosen provider's coroutine: no frame of its own.
boost::asio::awaitable<Result<Vector>> createEmbeddingWithDim(std::string text, std::int64_t dim) {
  auto provider = chosenProvider();
  if (provider == "openai") return createOpenAIEmbedding(std::move(text));
  if (provider == "llamacpp") return createLlamaCppEmbedding(std::move(text), dim);
  return unsupported(std::move(provider));
}

}  // namespace kv::embedding
