#pragma once
// Generated prose for the Google Benchmark programs: the same words and shapes for every program,
// so that their bytes/s compare.
#include <array>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace kv::bench {

enum class Prose { kAscii, kMultiByte, kOneParagraph };

// Sentences of words, paragraphs of 1 to 10 sentences with an occasional line break inside,
// separated by blank lines; kOneParagraph has no blank line at all. At least bytes long.
inline std::string makeText(Prose prose, std::size_t bytes) {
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

// makeText, made once per program and shape.
inline const std::string& cachedText(Prose prose, std::size_t bytes) {
  static std::map<std::pair<Prose, std::size_t>, std::string> texts;
  auto [it, added] = texts.try_emplace({prose, bytes});
  if (added) it->second = makeText(prose, bytes);
  return it->second;
}

}  // namespace kv::bench
