#pragma once
// A cross-encoder for reranking (BertForSequenceClassification with one label): the query and a
// passage read together as one pair, then the pooler (dense + tanh over [CLS]) and the classifier,
// whose one output is the pair's raw relevance logit. Tokenizer and encoder are the sentence
// models' own. Built from the files' texts and the mapped weights, with no I/O of its own.
// Immutable; thread-safe with one Workspace per thread.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/bert.hpp"
#include "models/safetensors.hpp"
#include "models/sentence_encoder.hpp"
#include "models/wordpiece.hpp"

namespace kv::models {

class CrossEncoder {
 public:
  // Refuses a model whose config.json is not a one-label sequence classifier.
  static Result<CrossEncoder> load(const ModelFiles& files, const SafetensorsFile& weights);

  std::size_t maxTokens() const { return maxTokens_; }

  // The pair as the encoder sees it, cut to maxTokens.
  TokenPair tokenize(std::string_view query, std::string_view passage) const;

  // One raw logit per pair, in order.
  std::vector<float> score(std::span<const TokenPair> pairs, Workspace& work) const;

 private:
  static constexpr std::size_t kTokensPerPass = 2048;  // about 31 MiB of work space

  CrossEncoder(WordPieceTokenizer t, BertEncoder e) : tokenizer_(std::move(t)), encoder_(std::move(e)) {}
  std::vector<float> scorePass(std::span<const TokenPair> pairs, Workspace& work) const;

  WordPieceTokenizer tokenizer_;
  BertEncoder encoder_;
  std::size_t maxTokens_ = 512;
  const float* poolerWeight_ = nullptr;  // [hidden, hidden]
  const float* poolerBias_ = nullptr;
  const float* classifierWeight_ = nullptr;  // [1, hidden]
  float classifierBias_ = 0;
};

}  // namespace kv::models
