#pragma once
// Which embedder the settings name, and the source that reads the settings at each request.
#include <memory>

#include "embedding/embedder.hpp"
#include "embedding/settings.hpp"

namespace kv::embedding {

// The embedder of settings.provider. A name that no provider has gives an embedder whose every
// call fails with "unsupported EMBEDDING_PROVIDER: <name>".
std::shared_ptr<const Embedder> chooseEmbedder(const Settings& settings);

// Reads the settings from the environment now and chooses their embedder.
RequestEmbedding fromEnvironment();

}  // namespace kv::embedding
