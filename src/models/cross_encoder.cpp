/*
 * Scores query and passage pairs with a BERT encoder followed by a pooler and a one-output
 * classifier. Loading checks the configuration before it touches the tokenizer or the tensors, so
 * a model of another kind is refused early. Scoring cuts the pairs into runs and sends each
 * through the encoder; the first row of every sequence then goes through the pooler to give one
 * logit. The runs share one workspace, so each run's states are used up before the next begins.
 */
#include "models/cross_encoder.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "json/codec.hpp"

namespace kv::models {

namespace {

// One label: from num_labels when given, else from id2label (the form transformers writes).
std::size_t labelCount(const json::Object& config) {
  if (const auto n = config.find("num_labels"); n != config.end() && n->second.isNumber()) {
    return static_cast<std::size_t>(n->second.asNumber());
  }
  if (const auto labels = config.find("id2label"); labels != config.end() && labels->second.isObject()) {
    return labels->second.asObject().size();
  }
  // A configuration that names neither field thus counts as two labels, and load refuses it.
  return 2;  // transformers' default
}

bool isSequenceClassifier(const json::Object& config) {
  const auto it = config.find("architectures");
  if (it == config.end() || !it->second.isArray()) return false;
  for (const auto& a : it->second.asArray())
    if (a.isString() && a.asString() == "BertForSequenceClassification") return true;
  return false;
}

}  // namespace

Result<CrossEncoder> CrossEncoder::load(const ModelFiles& files, const SafetensorsFile& weights) {
  auto config = parseBertConfig(files.config);
  if (!config) return fail(config.error());
  const auto root = json::parseValue(files.config);
  // root is read without a check because parseBertConfig has already parsed the same text and
  // found an object.
  if (!isSequenceClassifier(root->asObject())) return fail("not a cross-encoder: config.json names no BertForSequenceClassification");
  if (const auto labels = labelCount(root->asObject()); labels != 1) {
    return fail("not a cross-encoder: the classifier has " + std::to_string(labels) + " labels, not one");
  }
  // With one token type forward would ignore secondStarts, and the encoder could not tell the
  // passage from the query by type.
  if (config->typeVocab < 2) return fail("not a cross-encoder: config.json has no second token type");
  auto tokenizer = WordPieceTokenizer::fromTokenizerJson(files.tokenizer);
  if (!tokenizer) return fail(tokenizer.error());
  auto encoder = BertEncoder::load(*config, weights);
  if (!encoder) return fail(encoder.error());
  CrossEncoder c(std::move(*tokenizer), std::move(*encoder));
  c.maxTokens_ = static_cast<std::size_t>(config->positions);

  const std::int64_t h = config->hidden;
  // The prefix covers the encoder and pooler tensors only; the classifier is looked up without it.
  const std::string prefix = weights.has("bert.pooler.dense.weight") ? "bert." : "";
  auto poolerWeight = weights.tensor(prefix + "pooler.dense.weight", {h, h});
  if (!poolerWeight) return fail(poolerWeight.error());
  auto poolerBias = weights.tensor(prefix + "pooler.dense.bias", {h});
  if (!poolerBias) return fail(poolerBias.error());
  auto classifierWeight = weights.tensor("classifier.weight", {1, h});
  if (!classifierWeight) return fail(classifierWeight.error());
  auto classifierBias = weights.tensor("classifier.bias", {1});
  if (!classifierBias) return fail(classifierBias.error());
  // These pointers lead into the mapped file, which the encoder's copy of the weights keeps open;
  // the bias is a single float and is copied.
  c.poolerWeight_ = poolerWeight->data.data();
  c.poolerBias_ = poolerBias->data.data();
  c.classifierWeight_ = classifierWeight->data.data();
  c.classifierBias_ = classifierBias->data[0];
  return c;
}

TokenPair CrossEncoder::tokenize(std::string_view query, std::string_view passage) const {
  return tokenizer_.encodePair(query, passage, maxTokens_);
}

std::vector<float> CrossEncoder::score(std::span<const TokenPair> pairs, Workspace& work) const {
  std::vector<float> logits;
  logits.reserve(pairs.size());
  // In runs of at most kTokensPerPass tokens (a pair at least), so that the work space stays
  // small instead of growing with the search (100 pairs of 512 tokens at once would take about
  // 800 MiB per thread); a run that long already keeps the products efficient (a batch of 32
  // texts ran no faster per token than one text of 128 tokens, bench/README.md).
  std::size_t begin = 0;
  while (begin < pairs.size()) {
    // The first pair is taken whatever its length, so each round moves forward. Pairs of 1500, 500
    // and 100 tokens make two runs: 2000 tokens fit in 2048, 2100 do not.
    std::size_t end = begin, tokens = 0;
    while (end < pairs.size() && (end == begin || tokens + pairs[end].ids.size() <= kTokensPerPass)) tokens += pairs[end++].ids.size();
    const auto part = scorePass(pairs.subspan(begin, end - begin), work);
    logits.insert(logits.end(), part.begin(), part.end());
    begin = end;
  }
  return logits;
}

std::vector<float> CrossEncoder::scorePass(std::span<const TokenPair> pairs, Workspace& work) const {
  std::vector<std::vector<TokenId>> sequences;
  std::vector<std::size_t> secondStarts;
  sequences.reserve(pairs.size());
  secondStarts.reserve(pairs.size());
  for (const auto& p : pairs) {
    sequences.push_back(p.ids);
    secondStarts.push_back(p.secondStart);
  }
  std::vector<std::size_t> offsets;
  const auto states = encoder_.forward(sequences, offsets, work, secondStarts);
  const auto h = static_cast<std::size_t>(encoder_.config().hidden);
  const std::size_t n = pairs.size();
  // The pooler over every pair's [CLS] row at once.
  std::vector<float> cls(n * h), pooled(n * h);
  for (std::size_t s = 0; s < n; ++s) {
    // offsets[s] is the row of the sequence's first token, the only one the pooler reads.
    std::copy_n(states.data() + offsets[s] * h, h, cls.data() + s * h);
    std::copy_n(poolerBias_, h, pooled.data() + s * h);
  }
  const int hi = static_cast<int>(h);
  // pooled already holds the bias in each row, and the final factor 1 adds the product to it. tanh
  // follows in the loop below.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), hi, hi, 1.0f, cls.data(), hi, poolerWeight_,
              hi, 1.0f, pooled.data(), hi);
  std::vector<float> logits(n, classifierBias_);
  for (std::size_t s = 0; s < n; ++s) {
    double sum = 0;
    // The sum runs in double so that rounding does not build up over h terms; only the total is
    // cut to float.
    for (std::size_t i = 0; i < h; ++i) sum += static_cast<double>(std::tanh(pooled[s * h + i])) * classifierWeight_[i];
    logits[s] += static_cast<float>(sum);
  }
  return logits;
}

}  // namespace kv::models
