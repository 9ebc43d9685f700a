/*
 * Turns a model's configuration texts and weights into an encoder, then token sequences into one
 * vector each. Loading settles the token limit, pooling, normalisation and prefixes once, and the
 * later calls only read them. The path is tokenize, which adds the role's prefix and applies the
 * limit, then embed, which runs all sequences through one forward pass and pools each one's rows.
 * Ids made any other way miss the prefix and the limit.
 */
#include "models/sentence_encoder.hpp"

#include <algorithm>
#include <cmath>

#include "json/codec.hpp"

namespace kv::models {

namespace {

// Empty text, malformed JSON and JSON that is not an object all give nullopt, so load treats them
// alike and keeps its defaults.
std::optional<json::Object> objectOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = json::parseValue(text);
  if (!v || !v->isObject()) return std::nullopt;
  return v->asObject();
}

bool flagOf(const json::Object& o, std::string_view key) {
  const auto it = o.find(key);
  return it != o.end() && it->second.isBool() && it->second.asBool();
}

// A missing object, a missing key and a value of another type all give 0, which load's test for at
// least 2 reads as no limit.
double numberOf(const std::optional<json::Object>& o, std::string_view key) {
  if (!o) return 0;
  const auto it = o->find(key);
  return it != o->end() && it->second.isNumber() ? it->second.asNumber() : 0;
}

std::string textOf(const json::Object& o, std::string_view key) {
  const auto it = o.find(key);
  return it != o.end() && it->second.isString() ? it->second.asString() : std::string();
}

// Model families that were trained with role prefixes but whose files do not declare them.
struct KnownPrefixes {
  std::string_view idStart;
  std::string_view query, document;
};
constexpr KnownPrefixes kKnownPrefixes[] = {
    {"intfloat/e5-", "query: ", "passage: "},
    {"intfloat/multilingual-e5-", "query: ", "passage: "},
};

}  // namespace

std::optional<std::string> poolingFolder(std::string_view modulesJson) {
  auto v = json::parseValue(modulesJson);
  if (!v || !v->isArray()) return std::nullopt;
  for (const auto& m : v->asArray()) {
    if (!m.isObject()) continue;
    // The first pooling entry wins. One without a path gives an empty string, not nullopt.
    if (textOf(m.asObject(), "type") == "sentence_transformers.models.Pooling") return textOf(m.asObject(), "path");
  }
  return std::nullopt;
}

Result<SentenceEncoder> SentenceEncoder::load(const ModelFiles& files, const SafetensorsFile& weights) {
  auto config = parseBertConfig(files.config);
  if (!config) return fail(config.error());
  auto tokenizer = WordPieceTokenizer::fromTokenizerJson(files.tokenizer);
  if (!tokenizer) return fail(tokenizer.error());
  auto encoder = BertEncoder::load(*config, weights);
  if (!encoder) return fail(encoder.error());
  SentenceEncoder s(std::move(*tokenizer), std::move(*encoder));

  s.maxTokens_ = static_cast<std::size_t>(config->positions);
  // The file can only lower the limit: with 512 positions, 256 gives 256 and 1024 leaves 512.
  // Values under 2 are ignored because [CLS] and [SEP] alone take two ids.
  if (const double n = numberOf(objectOf(files.sentenceConfig), "max_seq_length"); n >= 2) {
    s.maxTokens_ = std::min(s.maxTokens_, static_cast<std::size_t>(n));
  }
  if (!files.modules.empty()) {
    auto modules = json::parseValue(files.modules);
    if (!modules || !modules->isArray()) return fail("modules.json is not a JSON array");
    for (const auto& m : modules->asArray()) {
      const std::string type = m.isObject() ? textOf(m.asObject(), "type") : "";
      if (type == "sentence_transformers.models.Normalize") s.normalise_ = true;
    }
  }
  if (const auto pooling = objectOf(files.pooling)) {
    // The cls flag wins when both are set. Without a readable pooling file mean pooling stays, but
    // a file that sets neither flag is refused, since pooling it the wrong way would give vectors
    // that look valid.
    if (flagOf(*pooling, "pooling_mode_cls_token")) {
      s.clsPooling_ = true;
    } else if (!flagOf(*pooling, "pooling_mode_mean_tokens")) {
      return fail("unsupported pooling: only mean and cls pooling are supported");
    }
  }
  if (const auto prompts = objectOf(files.sentencePrompts)) {
    if (const auto it = prompts->find("prompts"); it != prompts->end() && it->second.isObject()) {
      const auto& p = it->second.asObject();
      s.queryPrefix_ = textOf(p, "query");
      // A non-empty "passage" prompt is preferred over "document".
      s.documentPrefix_ = textOf(p, "passage").empty() ? textOf(p, "document") : textOf(p, "passage");
    }
  }
  // The table is a fallback only: one declared prefix, for either role, keeps it out.
  if (s.queryPrefix_.empty() && s.documentPrefix_.empty()) {
    for (const auto& known : kKnownPrefixes) {
      if (files.name.starts_with(known.idStart)) {
        s.queryPrefix_ = known.query;
        s.documentPrefix_ = known.document;
      }
    }
  }
  return s;
}

std::vector<TokenId> SentenceEncoder::tokenize(std::string_view text, TextRole role) const {
  const std::string_view p = prefix(role);
  // Without a prefix the text is encoded with no copy. With one, the prefix counts towards the
  // limit, so a long text loses its end and not its prefix.
  if (p.empty()) return tokenizer_.encode(text, maxTokens_);
  std::string prefixed(p);
  prefixed += text;
  return tokenizer_.encode(prefixed, maxTokens_);
}

std::vector<std::vector<float>> SentenceEncoder::embed(std::span<const std::vector<TokenId>> sequences,
                                                       Workspace& work) const {
  std::vector<std::size_t> offsets;
  // Sequence s owns rows offsets[s] up to offsets[s + 1], each h floats wide. With offsets 3 and 8
  // and h = 384, its first float is at 1152 and the mean is over 5 rows.
  const auto states = encoder_.forward(sequences, offsets, work);
  const std::size_t h = dimension();
  std::vector<std::vector<float>> out(sequences.size(), std::vector<float>(h, 0.0f));
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    auto& v = out[s];
    if (clsPooling_) {
      std::copy_n(states.data() + offsets[s] * h, h, v.begin());
    } else {
      for (std::size_t r = offsets[s]; r < offsets[s + 1]; ++r)
        for (std::size_t i = 0; i < h; ++i) v[i] += states[r * h + i];
      // A sequence must have at least one row, or this divides by zero; what tokenize returns has
      // at least [CLS] and [SEP].
      const float inv = 1.0f / static_cast<float>(offsets[s + 1] - offsets[s]);
      for (float& x : v) x *= inv;
    }
    if (normalise_) {
      // Summed in double to limit rounding over many small squares. For (3, 4) the sum is 25, the
      // factor 0.2 and the result (0.6, 0.8).
      double norm = 0;
      for (float x : v) norm += static_cast<double>(x) * x;
      // As sentence-transformers does: a zero vector stays zero rather than becoming NaN.
      const auto inv = static_cast<float>(1.0 / std::max(std::sqrt(norm), 1e-12));
      for (float& x : v) x *= inv;
    }
  }
  return out;
}

}  // namespace kv::models
