// The local embedder (featureHashingEmbedding, 1024 dimensions) on generated prose: a chunk of the
// upsert's usual size (800 bytes), 64 KiB and 1 MiB, ASCII and multi-byte, beside the least that
// any lexical embedder does, one pass that decodes, classifies and lower-cases every code point of
// the same text. bytes/s per core (one thread); the aim is at least 50 MB/s.
//
//   cmake -S . -B build-bench-tests -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench-tests --target feature_hashing_bench
//   build-bench-tests/bench/feature_hashing_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "base/unicode.hpp"
#include "embedding/feature_hashing.hpp"
#include "prose.hpp"

namespace {

using kv::bench::cachedText;
using kv::bench::Prose;

constexpr std::int64_t kDim = 1024;

// The first bytes of the prose, cut back to a whole code point.
std::string_view text(const benchmark::State& state, Prose prose) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::string_view all = cachedText(prose, bytes);
  std::size_t end = bytes;
  while ((static_cast<unsigned char>(all[end]) & 0xC0) == 0x80) --end;
  return all.substr(0, end);
}

void featureHashing(benchmark::State& state, Prose prose) {
  const std::string_view text = ::text(state, prose);
  for (auto _ : state) benchmark::DoNotOptimize(kv::embedding::featureHashingEmbedding(text, kDim));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decodeAndLowerCase(benchmark::State& state, Prose prose) {
  const std::string_view text = ::text(state, prose);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < text.size();) {
      const char32_t cp = kv::decodeUtf8(text, i);
      if (kv::isLetterOrDigit(cp)) sum += kv::toLower(cp);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::int64_t kKiB = 1 << 10;

BENCHMARK_CAPTURE(featureHashing, ascii, Prose::kAscii)->Arg(800)->Arg(64 * kKiB)->Arg(1024 * kKiB);
BENCHMARK_CAPTURE(featureHashing, multi_byte, Prose::kMultiByte)
    ->Arg(800)
    ->Arg(64 * kKiB)
    ->Arg(1024 * kKiB);
BENCHMARK_CAPTURE(decodeAndLowerCase, ascii, Prose::kAscii)->Arg(1024 * kKiB);
BENCHMARK_CAPTURE(decodeAndLowerCase, multi_byte, Prose::kMultiByte)->Arg(1024 * kKiB);

}  // namespace

BENCHMARK_MAIN();
