#pragma once
// The sentence models of the process, loaded by name on first use and shared by every caller: a
// second name loads a second model, and past the capacity the model used longest ago is let go
// (it lives on while a batch still holds it). A load that fails keeps nothing, and the next
// request for that name tries again. Thread-safe; loads run one at a time, on the caller's thread
// (blocking: downloads and file reads), never on an event loop.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "models/hub.hpp"
#include "models/sentence_encoder.hpp"

namespace kv::models {

// Reads the model's files through source and builds it.
Result<std::shared_ptr<const SentenceEncoder>> loadSentenceModel(ModelSource& source);

class ModelRegistry {
 public:
  explicit ModelRegistry(std::size_t capacity = 2) : capacity_(capacity) {}
  Result<std::shared_ptr<const SentenceEncoder>> get(const std::string& name, const HubSettings& settings);

 private:
  std::mutex mutex_;
  std::size_t capacity_;
  std::list<std::pair<std::string, std::shared_ptr<const SentenceEncoder>>> models_;  // most recent first
};

}  // namespace kv::models
