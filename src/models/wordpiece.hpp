#pragma once
// BERT's WordPiece tokenizer, as a model's tokenizer.json declares it: the BERT text normaliser
// (control characters dropped and white space made plain, CJK ideographs set apart, accents
// stripped after canonical decomposition, full Unicode lower-casing, each where the model asks),
// the BERT pre-tokenizer (split at white space, every punctuation character a word of its own),
// then greedy longest-match WordPiece with "##" continuations; a word longer than the model's
// character limit, or with a piece the vocabulary lacks, is one [UNK]. Immutable; thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace kv::models {

using TokenId = std::int32_t;

// Two texts read together: [CLS] first [SEP] second [SEP]; the second segment (token type 1)
// starts at secondStart.
struct TokenPair {
  std::vector<TokenId> ids;
  std::size_t secondStart = 0;
};

struct NormaliserOptions {
  bool cleanText = true;
  bool handleChineseChars = true;
  bool stripAccents = true;
  bool lowercase = true;
};

class WordPieceTokenizer {
 public:
  // From the text of a tokenizer.json with a BertNormalizer (or none), a BertPreTokenizer or
  // Whitespace-splitting pre-tokenizer and a WordPiece model; anything else is refused by name.
  static Result<WordPieceTokenizer> fromTokenizerJson(std::string_view text);

  // [CLS], the text's pieces, [SEP]: at most maxTokens ids (the text's pieces cut at the end).
  std::vector<TokenId> encode(std::string_view text, std::size_t maxTokens) const;

  // A pair in at most maxTokens ids (at least 3). Too long, it is cut as Hugging Face tokenizers'
  // "longest_first" cuts it: the longer text alone down to what the shorter one leaves, or both to
  // half of the room when each is past half, each at its end.
  TokenPair encodePair(std::string_view first, std::string_view second, std::size_t maxTokens) const;

  // The normalised words before WordPiece (for tests and diagnostics).
  std::vector<std::u32string> words(std::string_view text) const;

  TokenId padId() const { return pad_; }

 private:
  void appendPieces(const std::u32string& word, std::vector<TokenId>& out) const;
  // The text's first `limit` pieces (fewer when it has fewer).
  std::vector<TokenId> pieces(std::string_view text, std::size_t limit) const;

  NormaliserOptions options_;
  std::unordered_map<std::string, TokenId> vocab_;
  std::string prefix_ = "##";
  std::size_t maxCharsPerWord_ = 100;
  TokenId unk_ = 0, cls_ = 0, sep_ = 0, pad_ = 0;
};

}  // namespace kv::models
