#pragma once
// A sentence-embedding model: tokenizer, BERT encoder, then the pooling (mean of the tokens or
// the [CLS] token) and normalisation that the model's sentence-transformers files declare, and
// the prefixes an asymmetric model wants before queries and passages. Built from the files' texts
// and the mapped weights, with no I/O of its own. Immutable; thread-safe with one Workspace per
// thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/bert.hpp"
#include "models/safetensors.hpp"
#include "models/text_role.hpp"
#include "models/wordpiece.hpp"

namespace kv::models {

// The texts of a model's files; the optional ones empty when the model has none.
struct ModelFiles {
  std::string name;             // the model id or folder, for messages
  std::string config;           // config.json
  std::string tokenizer;        // tokenizer.json
  std::string modules;          // modules.json
  std::string pooling;          // the pooling module's config.json
  std::string sentenceConfig;   // sentence_bert_config.json
  std::string sentencePrompts;  // config_sentence_transformers.json
};

// The module folder named by modules.json for the pooling step ("1_Pooling"), if any.
std::optional<std::string> poolingFolder(std::string_view modulesJson);

class SentenceEncoder {
 public:
  static Result<SentenceEncoder> load(const ModelFiles& files, const SafetensorsFile& weights);

  std::size_t dimension() const { return static_cast<std::size_t>(encoder_.config().hidden); }
  std::size_t maxTokens() const { return maxTokens_; }
  std::string_view prefix(TextRole role) const { return role == TextRole::query ? queryPrefix_ : documentPrefix_; }

  // The ids the encoder sees for this text: its role's prefix, then the text, cut to maxTokens.
  std::vector<TokenId> tokenize(std::string_view text, TextRole role) const;

  // One vector of dimension() floats per sequence, in order.
  std::vector<std::vector<float>> embed(std::span<const std::vector<TokenId>> sequences, Workspace& work) const;

  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }

 private:
  SentenceEncoder(WordPieceTokenizer t, BertEncoder e) : tokenizer_(std::move(t)), encoder_(std::move(e)) {}

  WordPieceTokenizer tokenizer_;
  BertEncoder encoder_;
  std::size_t maxTokens_ = 512;
  bool clsPooling_ = false;
  bool normalise_ = false;
  std::string queryPrefix_, documentPrefix_;
};

}  // namespace kv::models
