#pragma once
// The models of the process, loaded by name on first use and shared by every caller: a second
// name loads a second model, and past the capacity the model used longest ago is let go (it lives
// on while a batch still holds it). A sentence model and a cross-encoder are kept apart, even
// under one name. A load that fails keeps nothing, and the next request for that name tries
// again. Thread-safe; loads run one at a time, on the caller's thread (blocking: downloads and
// file reads), never on an event loop.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "models/cross_encoder.hpp"
#include "models/hub.hpp"
#include "models/sentence_encoder.hpp"

namespace kv::models {

// Read the model's files through source and build it.
Result<std::shared_ptr<const SentenceEncoder>> loadSentenceModel(ModelSource& source);
Result<std::shared_ptr<const CrossEncoder>> loadCrossEncoder(ModelSource& source);

class ModelRegistry {
 public:
  explicit ModelRegistry(std::size_t capacity = 2) : capacity_(capacity) {}
  Result<std::shared_ptr<const SentenceEncoder>> get(const std::string& name, const HubSettings& settings);
  Result<std::shared_ptr<const CrossEncoder>> getCrossEncoder(const std::string& name, const HubSettings& settings);

 private:
  using Loaded = std::variant<std::shared_ptr<const SentenceEncoder>, std::shared_ptr<const CrossEncoder>>;
  template <class Model>
  Result<std::shared_ptr<const Model>> find(const std::string& name, const HubSettings& settings);

  std::mutex mutex_;
  std::size_t capacity_;
  std::list<std::pair<std::string, Loaded>> models_;  // most recent first
};

}  // namespace kv::models
