// Scores (query, passage) pairs with an in-process cross-encoder and prints, for each, its token
// ids, where its passage starts and its raw logit: the side of the comparison with the reference
// runtime that is ours.
//   model-rerank MODEL < pairs.json
// pairs.json: a JSON array of {"query": ..., "passage": ...}, scored as one batch. Output: one line
// per pair, the ids separated by spaces, a tab, the passage's first token, a tab, the logit. The
// hub settings come from HF_HUB_CACHE (or HF_HOME, HOME), HF_ENDPOINT and HF_TOKEN.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "model_tool.hpp"
#include "models/model_registry.hpp"

int main(int argc, char** argv) {
  using namespace kv;
  if (argc != 2) {
    std::cerr << "usage: model-rerank MODEL < pairs.json\n";
    return 2;
  }
  const auto hub = test::hubFromEnvironment();
  models::ModelRegistry registry(1);
  auto model = registry.getCrossEncoder(argv[1], hub);
  if (!model) {
    std::cerr << "model-rerank: " << model.error().message << "\n";
    return 1;
  }
  const auto items = test::readInputArray("model-rerank");
  if (!items) return 2;
  std::vector<models::TokenPair> pairs;
  for (const auto& item : *items) {
    const auto& o = item.asObject();
    pairs.push_back((*model)->tokenize(o.at("query").asString(), o.at("passage").asString()));
  }
  models::Workspace work;
  const auto logits = (*model)->score(pairs, work);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string line;
    for (const auto id : pairs[i].ids) line += std::to_string(id) + " ";
    line.back() = '\t';
    char number[48];
    std::snprintf(number, sizeof number, "%zu\t%.9g\n", pairs[i].secondStart, static_cast<double>(logits[i]));
    line += number;
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
