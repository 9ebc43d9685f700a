#include "embedding/feature_hashing.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/unicode.hpp"

namespace kv::embedding {

namespace {

// Fixed for good: every stored vector depends on them (see the header).
constexpr std::uint64_t kSeed = 0x6b76'6e5f'6c6f'6361;
constexpr std::uint64_t kWordSeed = 0x2f8a'61c3'9d04'b7e5;
constexpr std::uint64_t kBigramSeed = 0x91d6'0c7a'e35b'2f48;
constexpr std::array<std::uint64_t, 6> kGramSeeds = {0, 0, 0, 0x5c21'f3a9'07e4'd86b,
                                                     0xc4e7'1b50'a89f'362d, 0x38b9'de06'7c15'a4f1};
constexpr std::uint64_t kNoFeatureKey = 0x7e0d'45b2'c819'f3a6;
// The base of the polynomial that joins the hashes of a feature's code points (odd).
constexpr std::uint64_t kBase = 0x9e37'79b9'7f4a'7c15;

// The end of MurmurHash3's 64-bit hash: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51'afd7'ed55'8ccdULL;
  x ^= x >> 33;
  x *= 0xc4ce'b9fe'1a85'ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr std::uint64_t codePointHash(char32_t cp) { return mix(kSeed + cp); }

// The marks that frame a word in its character n-grams: beyond Unicode, so no text holds them.
constexpr std::uint64_t kWordStartHash = codePointHash(0x110000);
constexpr std::uint64_t kWordEndHash = codePointHash(0x110001);

// Marks that join the letter before them (decomposed accents): part of the word.
bool isCombiningMark(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// ASCII bytes, the bulk of most text, classified and hashed by table: 0 for a byte outside words.
constexpr auto kAsciiHashes = [] {
  std::array<std::uint64_t, 128> table{};
  for (char32_t c = 0; c < 128; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) table[c] = codePointHash(c);
    if (c >= 'A' && c <= 'Z') table[c] = codePointHash(c + ('a' - 'A'));
  }
  return table;
}();

// 1 + ln(count): sub-linear, so that a repeated feature does not drown the others. Most counts
// are small, and those are looked up.
double weightOf(std::uint64_t count) {
  static const auto small = [] {
    std::array<double, 64> table{};
    for (std::size_t n = 1; n < table.size(); ++n) table[n] = 1.0 + std::log(static_cast<double>(n));
    return table;
  }();
  return count < small.size() ? small[count] : 1.0 + std::log(static_cast<double>(count));
}

// How many times each feature occurred, in order of first appearance, found through an
// open-addressing index that grows with the number of distinct features. At kMaxDistinct of them
// the counts are added to the buckets and counting starts afresh, so memory stays bounded (a few
// MiB); the point where that happens depends on the text alone, and so does the vector.
class FeatureCounts {
 public:
  FeatureCounts(std::size_t textBytes, Vector& buckets)
      : index_(std::bit_ceil(std::clamp<std::size_t>(textBytes, kMinSlots, kMaxSlots))),
        buckets_(buckets) {
    features_.reserve(index_.size() / 2);
  }

  void add(std::uint64_t key) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = (key >> 1) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = index_[slot];
      if (entry == 0) {
        features_.push_back({key, 1});
        index_[slot] = static_cast<std::uint32_t>(features_.size());
        if (features_.size() > index_.size() / 2) [[unlikely]] grow();
        return;
      }
      if (features_[entry - 1].key == key) {
        ++features_[entry - 1].count;
        return;
      }
    }
  }

  // Adds each counted feature's weight with its sign to its bucket, and starts afresh.
  void addToBuckets() {
    for (const Feature& f : features_) {
      const double weight = weightOf(f.count);
      buckets_[bucketOf(f.key, buckets_.size())] += (f.key & 1) ? -weight : weight;
    }
    features_.clear();
    std::fill(index_.begin(), index_.end(), 0);
  }

  // The high bits pick the bucket (the lowest picks the sign, the next ones the slot).
  static std::size_t bucketOf(std::uint64_t key, std::size_t dim) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(key) * dim) >> 64);
  }

 private:
  static constexpr std::size_t kMinSlots = 64;
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 18;  // 1 MiB of index
  static constexpr std::size_t kMaxDistinct = kMaxSlots / 2;       // 2 MiB of features

  struct Feature {
    std::uint64_t key;
    std::uint64_t count;
  };

  // At half load: a larger index, or at kMaxDistinct features a fresh start.
  [[gnu::noinline]] void grow() {
    if (features_.size() >= kMaxDistinct) {
      addToBuckets();
      return;
    }
    index_.assign(index_.size() * 2, 0);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = 0; i < features_.size(); ++i) {
      std::size_t slot = (features_[i].key >> 1) & mask;
      while (index_[slot] != 0) slot = (slot + 1) & mask;
      index_[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }

  std::vector<std::uint32_t> index_;  // slot -> position in features_ + 1; 0: empty
  std::vector<Feature> features_;
  Vector& buckets_;
};

// Turns the code points of a text, one at a time, into features: a word's n-grams as its code
// points arrive, the word itself and its bigram with the word before when it ends.
class FeatureScanner {
 public:
  explicit FeatureScanner(FeatureCounts& counts) : counts_(counts) {}

  // hash: of the lower-cased code point of a word, 0 for one between words.
  void next(std::uint64_t hash) {
    if (hash != 0) {
      if (length_ == 0) addPiece(kWordStartHash);
      addPiece(hash);
      word_ = word_ * kBase + hash;
    } else if (length_ != 0) {
      endWord();
    }
  }

  void finish() {
    if (length_ != 0) endWord();
  }

 private:
  // One code point (or frame mark) of the current word: the n-grams that end with it.
  void addPiece(std::uint64_t hash) {
    window_[4] = window_[3];
    window_[3] = window_[2];
    window_[2] = window_[1];
    window_[1] = window_[0];
    window_[0] = hash;
    ++length_;
    if (length_ < 3) return;
    std::uint64_t gram = window_[0] + window_[1] * kBase + window_[2] * (kBase * kBase);
    counts_.add(mix(gram ^ kGramSeeds[3]));
    if (length_ < 4) return;
    gram += window_[3] * (kBase * kBase * kBase);
    counts_.add(mix(gram ^ kGramSeeds[4]));
    if (length_ < 5) return;
    gram += window_[4] * (kBase * kBase * kBase * kBase);
    counts_.add(mix(gram ^ kGramSeeds[5]));
  }

  void endWord() {
    addPiece(kWordEndHash);
    const std::uint64_t word = mix(word_);
    counts_.add(word);
    if (previous_ != 0) counts_.add(mix((previous_ * kBase + word) ^ kBigramSeed));
    previous_ = word;
    word_ = kWordSeed;
    length_ = 0;
  }

  FeatureCounts& counts_;
  std::array<std::uint64_t, 5> window_{};  // the word's last pieces, newest first
  std::size_t length_ = 0;                 // pieces of the current word so far, marks included
  std::uint64_t word_ = kWordSeed;         // the current word's polynomial hash so far
  std::uint64_t previous_ = 0;             // the previous word's hash, 0 before the first
};

}  // namespace

Vector featureHashingEmbedding(std::string_view text, std::int64_t dim) {
  assert(dim >= 1 && dim <= kMaxLocalDim);
  Vector buckets(static_cast<std::size_t>(dim), 0.0);
  FeatureCounts counts(text.size(), buckets);
  FeatureScanner scanner(counts);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      scanner.next(kAsciiHashes[byte]);
      ++i;
      continue;
    }
    const char32_t cp = decodeUtf8(text, i);
    scanner.next(isLetterOrDigit(cp) || isCombiningMark(cp) ? codePointHash(toLower(cp)) : 0);
  }
  scanner.finish();
  counts.addToBuckets();

  double squares = 0;
  for (double x : buckets) squares += x * x;
  // No feature, or (rarely, in few dimensions) signs that cancel out: one fixed direction.
  if (squares == 0) {
    buckets[FeatureCounts::bucketOf(kNoFeatureKey, buckets.size())] = 1.0;
    return buckets;
  }
  const double scale = 1.0 / std::sqrt(squares);
  for (double& x : buckets) x *= scale;
  return buckets;
}

}  // namespace kv::embedding
