// splitIntoChunks at the upsert endpoint's usual settings (size 800, overlap 100) on generated
// prose, beside one plain UTF-8 decoding pass over the same text as the yardstick. Equal bytes/s
// across text sizes show that the cost grows linearly.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-rel --target chunker_bench && build-rel/bench/chunker_bench
#include <benchmark/benchmark.h>

#include <string>

#include "base/unicode.hpp"
#include "chunking/chunker.hpp"
#include "prose.hpp"

namespace {

using kv::bench::cachedText;
using kv::bench::Prose;

void report(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["code_points/s"] =
      benchmark::Counter(static_cast<double>(kv::countCodePoints(text)),
                         benchmark::Counter::kIsIterationInvariantRate);
}

void splitIntoChunks(benchmark::State& state, Prose prose) {
  const std::string& text = cachedText(prose, static_cast<std::size_t>(state.range(0)));
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto result = kv::chunking::splitIntoChunks(text, 800, 100);
    chunks = result.size();
    benchmark::DoNotOptimize(result);
  }
  report(state, text);
  state.counters["chunks"] = static_cast<double>(chunks);
}

void decodeOnce(benchmark::State& state, Prose prose) {
  const std::string& text = cachedText(prose, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kv::countCodePoints(text));
  report(state, text);
}

constexpr std::int64_t kMiB = 1 << 20;

// Three text sizes: equal bytes/s across them show that the cost grows linearly.
BENCHMARK_CAPTURE(splitIntoChunks, ascii, Prose::kAscii)->Arg(kMiB / 4)->Arg(kMiB)->Arg(4 * kMiB);
BENCHMARK_CAPTURE(splitIntoChunks, multi_byte, Prose::kMultiByte)
    ->Arg(kMiB / 4)
    ->Arg(kMiB)
    ->Arg(4 * kMiB);
BENCHMARK_CAPTURE(splitIntoChunks, one_paragraph, Prose::kOneParagraph)->Arg(kMiB);
BENCHMARK_CAPTURE(decodeOnce, ascii, Prose::kAscii)->Arg(kMiB);
BENCHMARK_CAPTURE(decodeOnce, multi_byte, Prose::kMultiByte)->Arg(kMiB);

}  // namespace

BENCHMARK_MAIN();
