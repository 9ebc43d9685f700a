// splitIntoChunks at the upsert endpoint's usual settings (size 800, overlap 100) on generated
// prose, beside one plain UTF-8 decoding pass over the same text as the yardstick. Equal bytes/s
// across text sizes show that the cost grows linearly.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-rel --target chunker_bench && build-rel/bench/chunker_bench
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "base/unicode.hpp"
#include "chunking/chunker.hpp"

namespace {

enum class Prose { kAscii, kMultiByte, kOneParagraph };

// Sentences of words, paragraphs of 1 to 10 sentences with an occasional line break inside,
// separated by blank lines; kOneParagraph has no blank line at all, so it is cut into windows.
std::string makeText(Prose prose, std::size_t bytes) {
  static const std::array<const char*, 12> ascii = {
      "the", "service", "stores", "passages", "of", "text",
      "with", "metadata", "and", "searches", "embedding", "vectors"};
  static const std::array<const char*, 12> multiByte = {
      "данные", "поиск", "текст", "λόγος", "κείμενο", "知識",
      "検索する", "文章", "naïve", "Straße", "café", "the"};
  const auto& words = prose == Prose::kMultiByte ? multiByte : ascii;
  std::mt19937_64 rng(7);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  std::string text;
  text.reserve(bytes + 2048);
  while (text.size() < bytes) {
    for (int s = 0, sentences = between(1, 10); s < sentences; ++s) {
      if (s > 0) text += between(0, 5) == 0 ? "\n" : " ";
      for (int w = 0, count = between(6, 20); w < count; ++w) {
        if (w > 0) text += ' ';
        text += words[between(0, words.size() - 1)];
      }
      text += '.';
    }
    text += prose == Prose::kOneParagraph ? " " : "\n\n";
  }
  return text;
}

const std::string& cachedText(Prose prose, std::size_t bytes) {
  static std::map<std::pair<Prose, std::size_t>, std::string> texts;
  auto [it, added] = texts.try_emplace({prose, bytes});
  if (added) it->second = makeText(prose, bytes);
  return it->second;
}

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
