// Embeds texts with an in-process model and prints, for each, its token ids and its vector: the
// side of the comparison with the reference runtime that is ours.
//   model-embed MODEL < texts.json
// texts.json: a JSON array of {"text": ..., "role": "query" | "document"}. Output: one line per
// text, the ids separated by spaces, a tab, the vector's numbers separated by spaces. The hub
// settings come from HF_HUB_CACHE (or HF_HOME, HOME), HF_ENDPOINT and HF_TOKEN.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "model_tool.hpp"
#include "models/model_registry.hpp"

int main(int argc, char** argv) {
  using namespace kv;
  if (argc != 2) {
    std::cerr << "usage: model-embed MODEL < texts.json\n";
    return 2;
  }
  const auto hub = test::hubFromEnvironment();
  models::ModelRegistry registry(1);
  auto model = registry.get(argv[1], hub);
  if (!model) {
    std::cerr << "model-embed: " << model.error().message << "\n";
    return 1;
  }
  const auto texts = test::readInputArray("model-embed");
  if (!texts) return 2;
  models::Workspace work;
  for (const auto& item : *texts) {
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
