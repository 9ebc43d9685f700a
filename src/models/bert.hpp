#pragma once
// A BERT encoder (BertModel: embeddings, then post-norm transformer layers) over weights read in
// place from a safetensors file. The sequences of a batch are packed one after another, without
// padding: the dense layers run once over every real token of the batch, and attention runs per
// sequence over its own tokens only, which is what an attention mask over padding computes,
// without the padded rows' work. Matrix products go to the BLAS (cblas_sgemm); the rest is here.
//
// Immutable after load and safe to share between threads: forward() keeps its work in the
// caller's Workspace, one per thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "models/safetensors.hpp"
#include "models/wordpiece.hpp"

namespace kv::models {

struct BertConfig {
  std::int64_t hidden = 0, layers = 0, heads = 0, intermediate = 0;
  std::int64_t vocab = 0, positions = 0, typeVocab = 0;
  double layerNormEps = 1e-12;
  bool tanhGelu = false;  // "gelu_new" / "gelu_pytorch_tanh" rather than the exact erf form
};

// config.json's BERT fields; other architectures are refused with their name.
Result<BertConfig> parseBertConfig(std::string_view configJson);

// Scratch memory of one thread's forward passes, grown as needed and reused.
struct Workspace {
  std::vector<float> x, qkv, context, attn, scores, inner;
};

class BertEncoder {
 public:
  // Takes the tensors it needs from weights (with or without a "bert." prefix), checking each
  // one's shape against config. The file must outlive the encoder (it shares its mapping).
  static Result<BertEncoder> load(const BertConfig& config, const SafetensorsFile& weights);

  // The last hidden states of every token of every sequence, packed: row r of the result (hidden
  // floats each) is token r - offsets[s] of sequence s. offsets gets one entry per sequence and a
  // last one, the total. Sequences must be 1..positions ids long. secondStarts, when given, has one
  // entry per sequence: the token from which it is the second text of a pair (token type 1).
  std::span<const float> forward(std::span<const std::vector<TokenId>> sequences, std::vector<std::size_t>& offsets,
                                 Workspace& work, std::span<const std::size_t> secondStarts = {}) const;

  const BertConfig& config() const { return config_; }

 private:
  struct Linear {
    const float* weight = nullptr;  // [out, in], row-major as PyTorch keeps it
    const float* bias = nullptr;
    std::int64_t in = 0, out = 0;
  };
  struct Norm {
    const float* gamma = nullptr;
    const float* beta = nullptr;
  };
  struct Layer {
    Linear queryKeyValue, attentionOut, intermediate, output;
    Norm attentionNorm, outputNorm;
  };

  void linear(const Linear& l, const float* in, std::size_t rows, float* out) const;
  void layerNorm(const Norm& n, float* x, std::size_t rows) const;

  BertConfig config_;
  SafetensorsFile weights_;  // keeps the mapping alive
  const float* wordEmbeddings_ = nullptr;
  const float* positionEmbeddings_ = nullptr;
  const float* typeEmbeddings_ = nullptr;
  Norm embeddingNorm_;
  std::vector<Layer> layers_;
  std::vector<std::shared_ptr<const std::vector<float>>> fused_;  // the layers' joined projections
};

}  // namespace kv::models
