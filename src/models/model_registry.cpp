/*
 * Builds sentence encoders and cross-encoders from a model's files and keeps the recently used
 * ones for later callers. Both getters go through find(), which searches the list and, on a miss,
 * opens a ModelSource and passes it to the loader for that kind. The loaders read the JSON files
 * as text, then map the weights, then build the encoder. One mutex covers both the search and the
 * load.
 */
#include "models/model_registry.hpp"

#include <fstream>
#include <sstream>
#include <type_traits>

namespace kv::models {

namespace {

// A JSON file of the model's, read whole; empty when the model has none.
Result<std::string> readText(ModelSource& source, const std::string& path, bool required) {
  // There are three outcomes: an error, no such file, or a local path. The second becomes an empty
  // string, so callers cannot tell an absent optional file from an empty one.
  auto local = source.file(path, required);
  if (!local) return fail(local.error());
  if (!*local) return std::string();
  std::ifstream in(**local, std::ios::binary);
  if (!in) return fail("model " + source.name() + ": cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The weights, mapped; the failure names the model.
Result<SafetensorsFile> readWeights(ModelSource& source) {
  // Asked for as required, so a model without this file is an error here, and the path below can
  // be dereferenced without checking for nullopt.
  auto path = source.file("model.safetensors", true);
  if (!path) return fail(path.error());
  auto weights = SafetensorsFile::open(**path);
  if (!weights) return fail("model " + source.name() + ": " + weights.error().message);
  return weights;
}

}  // namespace

Result<std::shared_ptr<const SentenceEncoder>> loadSentenceModel(ModelSource& source) {
  ModelFiles files;
  files.name = source.name();
  struct Wanted {
    std::string path;
    bool required;
    std::string* into;
  };
  // The small files come first, so a model that lacks a required one fails before its weights are
  // fetched.
  const Wanted first[] = {{"config.json", true, &files.config},
                          {"tokenizer.json", true, &files.tokenizer},
                          {"modules.json", false, &files.modules},
                          {"sentence_bert_config.json", false, &files.sentenceConfig},
                          {"config_sentence_transformers.json", false, &files.sentencePrompts}};
  for (const auto& w : first) {
    auto text = readText(source, w.path, w.required);
    if (!text) return fail(text.error());
    *w.into = std::move(*text);
  }
  // The folder is known only from modules.json, so this read must follow the loop. A folder
  // "1_Pooling" gives "1_Pooling/config.json"; with no folder, an empty name or no such file,
  // files.pooling stays empty.
  if (const auto folder = poolingFolder(files.modules); folder && !folder->empty()) {
    auto text = readText(source, *folder + "/config.json", false);
    if (!text) return fail(text.error());
    files.pooling = std::move(*text);
  }
  auto weights = readWeights(source);
  if (!weights) return fail(weights.error());
  auto encoder = SentenceEncoder::load(files, *weights);
  if (!encoder) return fail("model " + source.name() + ": " + encoder.error().message);
  return std::make_shared<const SentenceEncoder>(std::move(*encoder));
}

// Needs only the configuration, the tokenizer and the weights; the other fields of ModelFiles stay
// as constructed.
Result<std::shared_ptr<const CrossEncoder>> loadCrossEncoder(ModelSource& source) {
  ModelFiles files;
  files.name = source.name();
  auto config = readText(source, "config.json", true);
  if (!config) return fail(config.error());
  files.config = std::move(*config);
  auto tokenizer = readText(source, "tokenizer.json", true);
  if (!tokenizer) return fail(tokenizer.error());
  files.tokenizer = std::move(*tokenizer);
  auto weights = readWeights(source);
  if (!weights) return fail(weights.error());
  auto encoder = CrossEncoder::load(files, *weights);
  if (!encoder) return fail("model " + source.name() + ": " + encoder.error().message);
  return std::make_shared<const CrossEncoder>(std::move(*encoder));
}

template <class Model>
Result<std::shared_ptr<const Model>> ModelRegistry::find(const std::string& name, const HubSettings& settings) {
  using Held = std::shared_ptr<const Model>;
  // Held through the load too, so of two callers missing the same model the second finds it in the
  // list. It also makes a caller whose model is already held wait for another's load.
  std::lock_guard lock(mutex_);
  for (auto it = models_.begin(); it != models_.end(); ++it) {
    // settings take no part in the match; they matter only when the model has to be loaded.
    if (it->first == name && std::holds_alternative<Held>(it->second)) {
      // Relinks the node at the front without copying it, which keeps the list in order of use.
      models_.splice(models_.begin(), models_, it);
      return std::get<Held>(models_.front().second);
    }
  }
  auto source = ModelSource::open(name, settings);
  if (!source) return fail(source.error());
  // if constexpr discards the other branch, so the lambda returns just the type of the one loader
  // left.
  auto model = [&] {
    if constexpr (std::is_same_v<Model, CrossEncoder>) {
      return loadCrossEncoder(*source);
    } else {
      return loadSentenceModel(*source);
    }
  }();
  if (!model) return fail(model.error());
  // With a capacity of 2 and the list [A, B], loading C gives [C, A, B] and then drops B. The old
  // model goes only after the new one is built, so memory must hold both for a while.
  models_.emplace_front(name, *model);
  if (models_.size() > capacity_) models_.pop_back();
  return *model;
}

Result<std::shared_ptr<const SentenceEncoder>> ModelRegistry::get(const std::string& name, const HubSettings& settings) {
  return find<SentenceEncoder>(name, settings);
}

Result<std::shared_ptr<const CrossEncoder>> ModelRegistry::getCrossEncoder(const std::string& name,
                                                                           const HubSettings& settings) {
  return find<CrossEncoder>(name, settings);
}

}  // namespace kv::models
