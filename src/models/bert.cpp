/*
 * Builds a BERT encoder from a configuration and a safetensors file and runs it over packed
 * batches. The configuration is parsed and checked first, because tensor shapes and head widths
 * are computed from its numbers. Loading then turns tensor names into raw pointers, which stay
 * valid through the copy of the weights the encoder keeps. A forward pass sums the embeddings into
 * the workspace's x; each layer reads x, adds its attention and then its feed-forward result to
 * it, and normalises it in place.
 */
#include "models/bert.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "json/codec.hpp"
#include "models/fast_math.hpp"

namespace kv::models {

namespace {

// The test against 1 comes before the cast, so 0.9 is refused rather than cut to 0, while 12.7 is
// read as 12. Callers may therefore divide by the result.
Result<std::int64_t> intMember(const json::Object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->second.isNumber() || it->second.asNumber() < 1) {
    return fail("config.json: " + std::string(key) + " is missing or not a positive number");
  }
  return static_cast<std::int64_t>(it->second.asNumber());
}

// Compiled for AVX-512, AVX2 and the base instruction set, chosen at load by the CPU.
__attribute__((target_clones("avx512f", "avx2", "default"))) void gelu(float* x, std::size_t n, bool tanhForm) {
  if (tanhForm) {
    constexpr float kC = 0.7978845608028654f;  // sqrt(2 / pi)
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::tanh(kC * (x[i] + 0.044715f * x[i] * x[i] * x[i])));
  } else {
    constexpr float kInvSqrt2 = 0.7071067811865476f;
#pragma omp simd
    // fastErf clamps its argument to 4 in size, which x reaches at about 5.66; from there on the
    // factor in brackets stays practically 0 or 2, so the result is about 0 or x.
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + fastErf(x[i] * kInvSqrt2));
  }
}

// Turns each row into weights that sum to 1. Subtracting the row's maximum keeps the exponents at
// or below 0, as fastExpNonPositive requires, and makes the largest term about 1, so the sum
// cannot be 0. The row {2, 1} becomes {0, -1}, then {1, 0.368}, then {0.731, 0.269}. A row needs
// at least one column, since its maximum is read.
__attribute__((target_clones("avx512f", "avx2", "default"))) void softmaxRows(float* s, std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * cols;
    const float top = *std::max_element(row, row + cols);
    float sum = 0;
#pragma omp simd
    for (std::size_t c = 0; c < cols; ++c) row[c] = fastExpNonPositive(row[c] - top);
#pragma omp simd reduction(+ : sum)
    // Without the reduction clause the additions would have to keep their order, which prevents
    // summing in vector lanes.
    for (std::size_t c = 0; c < cols; ++c) sum += row[c];
    const float inv = 1.0f / sum;
    for (std::size_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

}  // namespace

Result<BertConfig> parseBertConfig(std::string_view configJson) {
  auto root = json::parseValue(configJson);
  if (!root || !root->isObject()) return fail("config.json is not a JSON object");
  const auto& o = root->asObject();
  const auto type = o.find("model_type");
  const std::string modelType = type != o.end() && type->second.isString() ? type->second.asString() : "";
  if (modelType != "bert") return fail("unsupported model architecture: " + (modelType.empty() ? "unknown" : modelType));
  BertConfig c;
  auto values = std::array{intMember(o, "hidden_size"),       intMember(o, "num_hidden_layers"),
                           intMember(o, "num_attention_heads"), intMember(o, "intermediate_size"),
                           intMember(o, "vocab_size"),         intMember(o, "max_position_embeddings")};
  for (const auto& v : values)
    if (!v) return fail(v.error());
  c.hidden = *values[0];
  c.layers = *values[1];
  c.heads = *values[2];
  c.intermediate = *values[3];
  c.vocab = *values[4];
  c.positions = *values[5];
  // The fallback covers an unusable value as well as a missing one: 0 also becomes 2.
  c.typeVocab = intMember(o, "type_vocab_size").value_or(2);
  // forward gives each head hidden / heads columns, 32 for 384 and 12; with a remainder the last
  // columns of the context would belong to no head.
  if (c.hidden % c.heads != 0) return fail("config.json: hidden_size is not a multiple of num_attention_heads");
  if (const auto eps = o.find("layer_norm_eps"); eps != o.end() && eps->second.isNumber()) c.layerNormEps = eps->second.asNumber();
  if (const auto pe = o.find("position_embedding_type");
      pe != o.end() && pe->second.isString() && pe->second.asString() != "absolute") {
    return fail("unsupported position_embedding_type: " + pe->second.asString());
  }
  if (const auto act = o.find("hidden_act"); act != o.end() && act->second.isString()) {
    const std::string& a = act->second.asString();
    if (a == "gelu_new" || a == "gelu_pytorch_tanh") {
      c.tanhGelu = true;
    } else if (a != "gelu") {
      return fail("unsupported hidden_act: " + a);
    }
  }
  return c;
}

Result<BertEncoder> BertEncoder::load(const BertConfig& config, const SafetensorsFile& weights) {
  BertEncoder e;
  e.config_ = config;
  e.weights_ = weights;
  // One probe decides the prefix for all tensors, so a file must use it throughout or not at all.
  const std::string prefix = weights.has("bert.embeddings.word_embeddings.weight") ? "bert." : "";
  std::string failure;
  // The first failure is kept and later calls return null at once, so the code below can list its
  // tensors without a check after each. The pointers may be read only while failure is empty.
  const auto take = [&](const std::string& name, std::vector<std::int64_t> shape) -> const float* {
    if (!failure.empty()) return nullptr;
    auto t = weights.tensor(prefix + name, std::move(shape));
    if (!t) {
      failure = t.error().message;
      return nullptr;
    }
    return t->data.data();
  };
  const std::int64_t h = config.hidden, inner = config.intermediate;
  const auto linear = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    return Linear{take(name + ".weight", {out, in}), take(name + ".bias", {out}), in, out};
  };
  const auto norm = [&](const std::string& name) { return Norm{take(name + ".weight", {h}), take(name + ".bias", {h})}; };
  e.wordEmbeddings_ = take("embeddings.word_embeddings.weight", {config.vocab, h});
  e.positionEmbeddings_ = take("embeddings.position_embeddings.weight", {config.positions, h});
  e.typeEmbeddings_ = take("embeddings.token_type_embeddings.weight", {config.typeVocab, h});
  e.embeddingNorm_ = norm("embeddings.LayerNorm");
  for (std::int64_t i = 0; i < config.layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer l;
    const Linear q = linear(p + "attention.self.query", h, h), k = linear(p + "attention.self.key", h, h),
                 v = linear(p + "attention.self.value", h, h);
    if (failure.empty()) {
      // One product for the three projections: their weights side by side, copied once.
      auto fused = std::make_shared<std::vector<float>>();
      fused->reserve(static_cast<std::size_t>(3 * h * h + 3 * h));
      for (const Linear* part : {&q, &k, &v}) fused->insert(fused->end(), part->weight, part->weight + h * h);
      for (const Linear* part : {&q, &k, &v}) fused->insert(fused->end(), part->bias, part->bias + h);
      // Each weight is [h, h] with one row per output, so appending the three gives [3h, h]:
      // outputs 0 to h-1 are the query, the next h the key, the last h the value. The biases start
      // after 3 * h * h floats. These pointers stay valid when the shared_ptr moves, because the
      // vector itself does not.
      l.queryKeyValue = Linear{fused->data(), fused->data() + 3 * h * h, h, 3 * h};
      e.fused_.push_back(std::move(fused));
    }
    l.attentionOut = linear(p + "attention.output.dense", h, h);
    l.attentionNorm = norm(p + "attention.output.LayerNorm");
    l.intermediate = linear(p + "intermediate.dense", h, inner);
    l.output = linear(p + "output.dense", inner, h);
    l.outputNorm = norm(p + "output.LayerNorm");
    e.layers_.push_back(l);
  }
  if (!failure.empty()) return fail(failure);
  return e;
}

// Computes in * weight^T + bias for all rows. The bias is laid into out first and the product is
// added to it by the final factor 1, so out needs no clearing but must not overlap in.
void BertEncoder::linear(const Linear& l, const float* in, std::size_t rows, float* out) const {
  for (std::size_t r = 0; r < rows; ++r) std::copy(l.bias, l.bias + l.out, out + r * l.out);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(l.out),
              static_cast<int>(l.in), 1.0f, in, static_cast<int>(l.in), l.weight, static_cast<int>(l.in), 1.0f, out,
              static_cast<int>(l.out));
}

// Normalises each row in place with the variance over h, not h - 1: {1, 3} has mean 2 and variance
// 1 and becomes {-1, 1} before gamma and beta. The epsilon inside the root keeps a row of equal
// values from dividing by zero.
void BertEncoder::layerNorm(const Norm& n, float* x, std::size_t rows) const {
  const auto h = static_cast<std::size_t>(config_.hidden);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * h;
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < h; ++i) mean += row[i];
    mean /= static_cast<double>(h);
    for (std::size_t i = 0; i < h; ++i) var += (row[i] - mean) * (row[i] - mean);
    var /= static_cast<double>(h);
    const auto inv = static_cast<float>(1.0 / std::sqrt(var + config_.layerNormEps));
    const auto m = static_cast<float>(mean);
    for (std::size_t i = 0; i < h; ++i) row[i] = (row[i] - m) * inv * n.gamma[i] + n.beta[i];
  }
}

std::span<const float> BertEncoder::forward(std::span<const std::vector<TokenId>> sequences,
                                            std::vector<std::size_t>& offsets, Workspace& w,
                                            std::span<const std::size_t> secondStarts) const {
  const auto h = static_cast<std::size_t>(config_.hidden);
  const auto heads = static_cast<std::size_t>(config_.heads);
  const std::size_t d = h / heads;
  // Sequences of 3 and 5 tokens give offsets {0, 3, 8}; the last entry is the row count of the
  // batch.
  offsets.assign(1, 0);
  std::size_t longest = 0;
  for (const auto& s : sequences) {
    offsets.push_back(offsets.back() + s.size());
    longest = std::max(longest, s.size());
  }
  const std::size_t n = offsets.back();
  w.x.resize(n * h);
  w.qkv.resize(n * 3 * h);
  w.context.resize(n * h);
  w.attn.resize(n * h);
  w.inner.resize(n * static_cast<std::size_t>(config_.intermediate));
  // Scores are needed for one head of one sequence at a time, so the longest sequence sets the
  // size, not the batch.
  w.scores.resize(longest * longest);

  // With a single token type the table has no second row to read, so secondStarts is then ignored.
  const bool pairs = !secondStarts.empty() && config_.typeVocab > 1;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    const std::size_t second = pairs ? secondStarts[s] : sequences[s].size();
    for (std::size_t t = 0; t < sequences[s].size(); ++t) {
      float* row = w.x.data() + (offsets[s] + t) * h;
      // An id outside the vocabulary takes the table's first or last row instead of reading beyond
      // it.
      const auto id = static_cast<std::size_t>(std::clamp<TokenId>(sequences[s][t], 0, static_cast<TokenId>(config_.vocab - 1)));
      const float* word = wordEmbeddings_ + id * h;
      const float* pos = positionEmbeddings_ + t * h;
      const float* type = typeEmbeddings_ + (t >= second ? h : 0);
      for (std::size_t i = 0; i < h; ++i) row[i] = word[i] + pos[i] + type[i];
    }
  }
  layerNorm(embeddingNorm_, w.x.data(), n);

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int ld = static_cast<int>(h), ld3 = static_cast<int>(3 * h);
  for (const Layer& l : layers_) {
    linear(l.queryKeyValue, w.x.data(), n, w.qkv.data());
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      const auto len = static_cast<int>(sequences[s].size());
      const std::size_t base = offsets[s] * h;
      for (std::size_t head = 0; head < heads; ++head) {
        // A row of qkv holds the token's query, key and value, each h wide.
        const float* q = w.qkv.data() + 3 * base + head * d;
        // Query times key, scaled by 1 / sqrt(d). With h = 384 and d = 32, head 2 has its query at
        // column 64, its key at 448 and its value at 832 of each row; the stride 3h steps to the
        // next token.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, len, len, static_cast<int>(d), scale, q, ld3, q + h, ld3, 0.0f,
                    w.scores.data(), len);
        softmaxRows(w.scores.data(), static_cast<std::size_t>(len), static_cast<std::size_t>(len));
        // Each head writes its own d columns of the context, so together the heads fill the h
        // columns that attentionOut reads.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, len, static_cast<int>(d), len, 1.0f, w.scores.data(), len,
                    q + 2 * h, ld3, 0.0f, w.context.data() + base + head * d, ld);
      }
    }
    linear(l.attentionOut, w.context.data(), n, w.attn.data());
    for (std::size_t i = 0; i < n * h; ++i) w.x[i] += w.attn[i];
    layerNorm(l.attentionNorm, w.x.data(), n);
    linear(l.intermediate, w.x.data(), n, w.inner.data());
    gelu(w.inner.data(), w.inner.size(), config_.tanhGelu);
    // The attention result is already added to x, so attn is free to hold the feed-forward output.
    linear(l.output, w.inner.data(), n, w.attn.data());
    for (std::size_t i = 0; i < n * h; ++i) w.x[i] += w.attn[i];
    layerNorm(l.outputNorm, w.x.data(), n);
  }
  // The span points into the workspace, so it must be read before the next pass with the same one.
  return {w.x.data(), n * h};
}

}  // namespace kv::models
