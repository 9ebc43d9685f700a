// Throughput of the in-process encoder, without the service around it: batches of texts of a
// given length embedded by T threads at once (each its own batches and workspace, as the
// inference pool runs them), and the machine's single-thread sgemm rate for the encoder's
// largest product. bench/models/run runs it beside ONNX Runtime.
//   encoder_bench MODEL TOKENS BATCH THREADS SECONDS   -> "tokens/s N"
//   encoder_bench --sgemm ROWS SECONDS                 -> "gflops N" (ROWS x 1536 x 384)
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/model_registry.hpp"
#include "workers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int sgemmRate(int rows, double duration) {
  const int n = 1536, k = 384;
  std::vector<float> a(static_cast<std::size_t>(rows) * k, 0.5f), b(static_cast<std::size_t>(n) * k, 0.25f),
      c(static_cast<std::size_t>(rows) * n);
  openblas_set_num_threads(1);
  long runs = 0;
  const auto start = Clock::now();
  while (seconds(start, Clock::now()) < duration) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    ++runs;
  }
  const double elapsed = seconds(start, Clock::now());
  std::printf("gflops %.1f\n", 2.0 * rows * n * k * static_cast<double>(runs) / elapsed / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv::models;
  if (argc == 4 && std::string(argv[1]) == "--sgemm") return sgemmRate(std::atoi(argv[2]), std::atof(argv[3]));
  if (argc != 6) {
    std::fprintf(stderr, "usage: encoder_bench MODEL TOKENS BATCH THREADS SECONDS | --sgemm ROWS SECONDS\n");
    return 2;
  }
  const std::size_t tokens = std::strtoul(argv[2], nullptr, 10), batch = std::strtoul(argv[3], nullptr, 10);
  const int threads = std::atoi(argv[4]);
  const double duration = std::atof(argv[5]);
  ModelRegistry registry(1);
  auto model = registry.get(argv[1], kv::bench::hubFromEnvironment());
  if (!model) {
    std::fprintf(stderr, "encoder_bench: %s\n", model.error().message.c_str());
    return 1;
  }
  openblas_set_num_threads(1);
  // Ids of ordinary words, [CLS] first and [SEP] last, TOKENS in all.
  std::vector<TokenId> ids = (*model)->tokenize("the quick brown fox jumps over the lazy dog", TextRole::document);
  ids.pop_back();
  while (ids.size() + 1 < tokens) ids.push_back(ids[1 + ids.size() % 9]);
  ids.push_back((*model)->tokenize("", TextRole::document).back());
  const std::vector<std::vector<TokenId>> sequences(batch, ids);

  const double rate = kv::bench::perSecond(threads, duration, [&](Workspace& work) {
    (*model)->embed(sequences, work);
    return static_cast<long>(batch * tokens);
  });
  std::printf("tokens/s %.0f\n", rate);
  return 0;
}
