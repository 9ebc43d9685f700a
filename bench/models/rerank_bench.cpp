// Throughput of the in-process cross-encoder, without the service around it: T threads each
// scoring batches of PAIRS (query, passage) pairs, as the inference pool runs a search's pairs,
// each thread with its own workspace. bench/rerank/run runs it beside ONNX Runtime.
//   rerank_bench MODEL PASSAGE_TOKENS PAIRS THREADS SECONDS   -> "pairs/s N tokens T"
#include <cblas.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/model_registry.hpp"
#include "workers.hpp"

int main(int argc, char** argv) {
  using namespace kv::models;
  if (argc != 6) {
    std::fprintf(stderr, "usage: rerank_bench MODEL PASSAGE_TOKENS PAIRS THREADS SECONDS\n");
    return 2;
  }
  const std::size_t passageTokens = std::strtoul(argv[2], nullptr, 10), count = std::strtoul(argv[3], nullptr, 10);
  const int threads = std::atoi(argv[4]);
  const double duration = std::atof(argv[5]);
  ModelRegistry registry(1);
  auto model = registry.getCrossEncoder(argv[1], kv::bench::hubFromEnvironment());
  if (!model) {
    std::fprintf(stderr, "rerank_bench: %s\n", model.error().message.c_str());
    return 1;
  }
  openblas_set_num_threads(1);
  // The same text as bench/rerank/onnx_pairs.py: ordinary words, one token each, PASSAGE_TOKENS of them.
  const std::string words[] = {"the", "service", "stores", "chunks", "of", "text", "and", "their", "vectors", "in", "tables"};
  std::string passage;
  for (std::size_t i = 0; i < passageTokens; ++i) passage += words[i % std::size(words)] + " ";
  const std::vector<TokenPair> pairs(count, (*model)->tokenize("where does the service store its vectors?", passage));

  const double rate = kv::bench::perSecond(threads, duration, [&](Workspace& work) {
    (*model)->score(pairs, work);
    return static_cast<long>(count);
  });
  std::printf("pairs/s %.1f tokens %zu\n", rate, pairs.front().ids.size());
  return 0;
}
