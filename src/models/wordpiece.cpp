/*
 * Loads a vocabulary and its options from JSON, then turns text into ids in three steps: normalise
 * the characters, split them into words, and match each word against the vocabulary. Single texts
 * and pairs share these steps and differ in how they cut to the limit and place the special ids.
 * Loading refuses a file that lacks any special token, so encoding can use their ids unchecked.
 */
#include "models/wordpiece.hpp"

#include <array>

#include "base/unicode.hpp"
#include "json/codec.hpp"
#include "models/unicode_tables.hpp"

namespace kv::models {

namespace {

// The pointer refers into v and is valid only as long as the parsed document. Null stands for both
// a missing key and a v that is not an object.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.isObject()) return nullptr;
  const auto it = v.asObject().find(key);
  return it == v.asObject().end() ? nullptr : &it->second;
}

// A boolean member; null or absent gives fallback.
bool flag(const json::Value& v, std::string_view key, bool fallback) {
  const auto* m = member(v, key);
  return m && m->isBool() ? m->asBool() : fallback;
}

std::string textOf(const json::Value* v) { return v && v->isString() ? v->asString() : std::string(); }

bool isBertWhiteSpace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || isWhiteSpace(c); }

// The ideograph blocks that BERT sets apart with spaces.
bool isChineseChar(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII ranges are listed because BERT also splits at symbols such as $, + and ^, which
// Unicode does not class as punctuation.
bool isBertPunctuation(char32_t c) {
  const bool ascii = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return ascii || isPunctuationChar(c);
}

// The order matters: clean-up comes first, then decomposition, which turns an accented letter into
// a base letter and marks that can be dropped, then lower-casing. É becomes E and U+0301, then E,
// then e.
std::u32string normalise(std::string_view text, const NormaliserOptions& o) {
  std::u32string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decodeUtf8(text, i);
    if (o.cleanText) {
      // Tab, newline and carriage return are control characters too, and are exempt here so that
      // they become spaces below. Dropped, they would join the words on either side.
      if (c == 0 || c == kReplacementChar || (c != '\t' && c != '\n' && c != '\r' && isOtherChar(c))) continue;
      if (isBertWhiteSpace(c)) {
        s.push_back(' ');
        continue;
      }
    }
    if (o.handleChineseChars && isChineseChar(c)) {
      s.push_back(' ');
      s.push_back(c);
      s.push_back(' ');
      continue;
    }
    s.push_back(c);
  }
  if (o.stripAccents) {
    std::u32string decomposed;
    decomposed.reserve(s.size());
    for (char32_t c : s) appendDecomposed(decomposed, c);
    s.clear();
    for (char32_t c : decomposed)
      if (!isNonspacingMark(c)) s.push_back(c);
  }
  if (o.lowercase) {
    std::u32string lower;
    lower.reserve(s.size());
    for (char32_t c : s) appendLower(lower, c);
    s = std::move(lower);
  }
  return s;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

}  // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::fromTokenizerJson(std::string_view text) {
  auto root = json::parseValue(text);
  if (!root || !root->isObject()) return fail("tokenizer.json is not a JSON object");
  WordPieceTokenizer t;
  if (const auto* n = member(*root, "normalizer"); n && !n->isNull()) {
    const std::string type = textOf(member(*n, "type"));
    if (type != "BertNormalizer") return fail("unsupported tokenizer normalizer: " + type);
    t.options_.cleanText = flag(*n, "clean_text", true);
    t.options_.handleChineseChars = flag(*n, "handle_chinese_chars", true);
    t.options_.lowercase = flag(*n, "lowercase", true);
    // Unset, accents follow lower-casing, as in BERT.
    t.options_.stripAccents = flag(*n, "strip_accents", t.options_.lowercase);
  } else {
    // Without a normalizer the text must pass unchanged, while the option defaults are all true.
    t.options_ = {false, false, false, false};
  }
  if (const auto* p = member(*root, "pre_tokenizer"); p && !p->isNull()) {
    const std::string type = textOf(member(*p, "type"));
    if (type != "BertPreTokenizer") return fail("unsupported tokenizer pre_tokenizer: " + type);
  }
  const auto* model = member(*root, "model");
  if (!model || textOf(member(*model, "type")) != "WordPiece") {
    return fail("unsupported tokenizer model: " + (model ? textOf(member(*model, "type")) : std::string("none")));
  }
  const auto* vocab = member(*model, "vocab");
  if (!vocab || !vocab->isObject() || vocab->asObject().empty()) return fail("tokenizer.json has no vocabulary");
  for (const auto& [piece, id] : vocab->asObject()) {
    if (!id.isNumber()) return fail("tokenizer.json: vocabulary id of " + piece + " is not a number");
    t.vocab_.emplace(piece, static_cast<TokenId>(id.asNumber()));
  }
  if (const auto* prefix = member(*model, "continuing_subword_prefix"); prefix && prefix->isString()) t.prefix_ = prefix->asString();
  if (const auto* m = member(*model, "max_input_chars_per_word"); m && m->isNumber()) {
    t.maxCharsPerWord_ = static_cast<std::size_t>(m->asNumber());
  }
  // Looks in the vocabulary filled above, so it must not be called before that loop.
  const auto idOf = [&](const std::string& token) -> Result<TokenId> {
    const auto it = t.vocab_.find(token);
    if (it == t.vocab_.end()) return fail("tokenizer vocabulary lacks " + token);
    return it->second;
  };
  const std::string unk = textOf(member(*model, "unk_token"));
  // Only the unknown token's name can come from the model; the other three are fixed. The first
  // one missing, in this order, is the one reported.
  auto ids = std::array{idOf(unk.empty() ? "[UNK]" : unk), idOf("[CLS]"), idOf("[SEP]"), idOf("[PAD]")};
  for (const auto& id : ids)
    if (!id) return fail(id.error());
  t.unk_ = *ids[0];
  t.cls_ = *ids[1];
  t.sep_ = *ids[2];
  t.pad_ = *ids[3];
  return t;
}

// With ASCII punctuation, "don't stop" gives four words: don, ', t and stop.
std::vector<std::u32string> WordPieceTokenizer::words(std::string_view text) const {
  const std::u32string s = normalise(text, options_);
  std::vector<std::u32string> out;
  std::u32string word;
  // The empty check keeps runs of spaces from producing empty words. The clear is needed because a
  // moved-from string has no guaranteed content.
  const auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (char32_t c : s) {
    if (isBertWhiteSpace(c)) {
      flush();
    } else if (isBertPunctuation(c)) {
      flush();
      out.push_back(std::u32string(1, c));
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

// Takes the longest vocabulary entry at each position. If the vocabulary holds un, ##aff and
// ##able but no longer match, "unaffable" gives those three. The limit counts characters, not
// bytes, and also bounds the work: a word of 100 characters needs at most 5050 lookups.
void WordPieceTokenizer::appendPieces(const std::u32string& word, std::vector<TokenId>& out) const {
  if (word.size() > maxCharsPerWord_) {
    out.push_back(unk_);
    return;
  }
  // Marks where this word's ids begin, so a failure halfway removes its pieces and leaves those of
  // earlier words.
  const std::size_t before = out.size();
  std::string candidate;
  for (std::size_t start = 0; start < word.size();) {
    std::size_t end = word.size();
    bool found = false;
    for (; end > start; --end) {
      // Pieces after the first carry the prefix, so a word's start and its continuations match
      // different entries.
      candidate = start > 0 ? prefix_ : std::string();
      candidate += utf8(std::u32string_view(word).substr(start, end - start));
      if (const auto it = vocab_.find(candidate); it != vocab_.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
    }
    if (!found) {
      out.resize(before);
      out.push_back(unk_);
      return;
    }
    start = end;
  }
}

std::vector<TokenId> WordPieceTokenizer::encode(std::string_view text, std::size_t maxTokens) const {
  std::vector<TokenId> ids{cls_};
  for (const auto& word : words(text)) {
    appendPieces(word, ids);
    // Stops once only the place for [SEP] is left, which spares matching the rest of a long text.
    if (ids.size() + 1 >= maxTokens) break;
  }
  // The last word may have overshot: with a limit of 8, 10 ids are cut to 7 and [SEP] makes 8.
  if (maxTokens >= 2 && ids.size() > maxTokens - 1) ids.resize(maxTokens - 1);
  ids.push_back(sep_);
  return ids;
}

std::vector<TokenId> WordPieceTokenizer::pieces(std::string_view text, std::size_t limit) const {
  std::vector<TokenId> ids;
  for (const auto& word : words(text)) {
    // Checked before each word, so a limit of 0 gives no ids; the resize below cuts what the last
    // word added past the limit.
    if (ids.size() >= limit) break;
    appendPieces(word, ids);
  }
  if (ids.size() > limit) ids.resize(limit);
  return ids;
}

TokenPair WordPieceTokenizer::encodePair(std::string_view first, std::string_view second, std::size_t maxTokens) const {
  // Three places go to [CLS] and two [SEP]. The comparison keeps the unsigned subtraction from
  // wrapping.
  const std::size_t room = maxTokens > 3 ? maxTokens - 3 : 0;
  // Lengths past the room change no cut, so neither text is read further than that.
  auto a = pieces(first, room), b = pieces(second, room);
  if (a.size() + b.size() > room) {
    const bool firstShorter = a.size() <= b.size();
    std::size_t shorter = firstShorter ? a.size() : b.size();
    // With room 10 and lengths 3 and 10, the shorter keeps 3 and the longer gets 7. With 8 and 8
    // the sum is still 16, so each gets 5.
    std::size_t longer = std::max(shorter, room - shorter);
    if (shorter + longer > room) {
      shorter = room / 2;
      // An odd room gives its extra place to the longer text: 11 splits into 5 and 6. On equal
      // lengths that is the second text.
      longer = shorter + room % 2;
    }
    a.resize(std::min(a.size(), firstShorter ? shorter : longer));
    b.resize(std::min(b.size(), firstShorter ? longer : shorter));
  }
  TokenPair pair;
  pair.ids.reserve(a.size() + b.size() + 3);
  pair.ids.push_back(cls_);
  pair.ids.insert(pair.ids.end(), a.begin(), a.end());
  pair.ids.push_back(sep_);
  // The index of the second text's first id, or of the closing [SEP] when that text is empty.
  pair.secondStart = pair.ids.size();
  pair.ids.insert(pair.ids.end(), b.begin(), b.end());
  pair.ids.push_back(sep_);
  return pair;
}

}  // namespace kv::models
