#pragma once
// A search's "rerank": the first stage fetches top_n candidates, the cross-encoder scores each
// (query, content) pair, and the answer is the top_k of them by that score. The value is true
// (top_n max(3 x top_k, 30), at most 100) or {"top_n": N} with N from top_k to 100.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kv::kb {

inline constexpr std::int64_t kMaxRerankCandidates = 100;

// The candidates the first stage fetches: nullopt when the request asks for no reranking (the
// field absent or null); the failure is the refusal's message.
Result<std::optional<std::int64_t>> rerankCandidates(const json::Value& rerank, std::int64_t topK);

// The logistic of a logit: the model's relevance as a probability.
double rerankScore(float logit);

// The candidates' indices by logit, best first, at most topK of them; equal logits keep the first
// stage's order.
std::vector<std::size_t> rerankOrder(std::span<const float> logits, std::size_t topK);

}  // namespace kv::kb
