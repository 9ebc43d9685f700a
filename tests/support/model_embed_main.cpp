// Embeds texts with an in-process model and prints, for each, its token ids and its vector: the
// side of the comparison with the reference runtime that is ours.
//   model-embed MODEL < texts.json
// texts.json: a JSON array of {"text": ..., "role": "query" | "document"}. Output: one line per
// text, the ids separated by spaces, a tab, the vector's numbers separated by spaces. The hub
// settings come from HF_HUB_CACHE (or HF_HOME, HOME), HF_ENDPOINT and HF_TOKEN.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "json/codec.hpp"
#include "models/model_registry.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv;
  if (argc != 2) {
    std::cerr << "usage: model-embed MODEL < texts.json\n";
    return 2;
  }
  models::HubSettings hub;
  hub.cacheDir = models::hubCacheDir(env("HF_HUB_CACHE"), env("HF_HOME"), env("HOME"));
  if (!env("HF_ENDPOINT").empty()) hub.endpoint = env("HF_ENDPOINT");
  hub.token = env("HF_TOKEN");
  models::ModelRegistry registry(1);
  auto model = registry.get(argv[1], hub);
  if (!model) {
    std::cerr << "model-embed: " << model.error().message << "\n";
    return 1;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto texts = json::parseValue(input);
  if (!texts || !texts->isArray()) {
    std::cerr << "model-embed: stdin is not a JSON array\n";
    return 2;
  }
  models::Workspace work;
  for (const auto& item : texts->asArray()) {
    const auto& o = item.asObject();
    const auto role = o.at("role").asString() == "query" ? models::TextRole::query : models::TextRole::document;
    const std::vector<std::vector<models::TokenId>> ids{(*model)->tokenize(o.at("text").asString(), role)};
    const auto vectors = (*model)->embed(ids, work);
    std::string line;
    for (const auto id : ids.front()) line += std::to_string(id) + " ";
    line.back() = '\t';
    char number[32];
    for (const float x : vectors.front()) {
      std::snprintf(number, sizeof number, "%.9g ", static_cast<double>(x));
      line += number;
    }
    line.back() = '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
