/*
 * Reads the rerank option of a search into a candidate count, and turns the model's logits into
 * scores and a final order.
 */
#include "kb/rerank.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace kv::kb {

namespace {

// For example, topK 5 gives 30, 20 gives 60, and 50 gives 100 instead of 150.
std::int64_t defaultCandidates(std::int64_t topK) {
  return std::min(kMaxRerankCandidates, std::max<std::int64_t>(3 * topK, 30));
}

}  // namespace

Result<std::optional<std::int64_t>> rerankCandidates(const json::Value& rerank, std::int64_t topK) {
  if (rerank.isNull()) return std::nullopt;
  // A plain false fails this test and is then refused as a non-object.
  if (rerank.isBool() && rerank.asBool()) return defaultCandidates(topK);
  if (!rerank.isObject()) return fail(R"(rerank must be true or an object such as {"top_n": 30})");
  const auto& o = rerank.asObject();
  for (const auto& [key, value] : o) {
    if (key != "top_n") return fail("rerank has an unknown field \"" + key + "\"; only top_n is accepted");
  }
  const auto topN = o.find("top_n");
  // An empty object and a null top_n both mean the same as true.
  if (topN == o.end() || topN->second.isNull()) return defaultCandidates(topK);
  const std::string range = "rerank.top_n must be an integer from top_k (" + std::to_string(topK) + ") to " +
                            std::to_string(kMaxRerankCandidates);
  if (!topN->second.isNumber()) return fail(range);
  const double n = topN->second.asNumber();
  // The whole-number and range tests run before the cast, so 30.5 or a huge value is refused,
  // never truncated.
  if (n != std::floor(n) || n < static_cast<double>(topK) || n > static_cast<double>(kMaxRerankCandidates)) return fail(range);
  return static_cast<std::int64_t>(n);
}

double rerankScore(float logit) { return 1.0 / (1.0 + std::exp(-static_cast<double>(logit))); }

std::vector<std::size_t> rerankOrder(std::span<const float> logits, std::size_t topK) {
  std::vector<std::size_t> order(logits.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices keeps the link to the candidates: logits {0.2, 1.5, 0.2} with topK 2 give {1,
  // 0}.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
  if (order.size() > topK) order.resize(topK);
  return order;
}

}  // namespace kv::kb
