#pragma once
// An embedder that counts the calls of the one it wraps, under its provider's name: calls,
// failed calls and how long each took.
#include <memory>
#include <string_view>

#include "embedding/embedder.hpp"
#include "metrics/registry.hpp"

namespace kv::embedding {

// The series of one provider, made once and shared by all its embedders.
struct CallCounters {
  explicit CallCounters(std::string_view provider);
  metrics::Counter& calls;
  metrics::Counter& errors;
  metrics::Histogram& duration;
};

class CountedEmbedder final : public Embedder {
 public:
  // counters must outlive the embedder.
  CountedEmbedder(std::shared_ptr<const Embedder> inner, const CallCounters& counters);
  boost::asio::awaitable<Result<Vector>> embed(std::string text, TextRole role) const override;

 private:
  std::shared_ptr<const Embedder> inner_;
  const CallCounters& counters_;
};

}  // namespace kv::embedding
