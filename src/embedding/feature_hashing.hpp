#pragma once
// The local embedder's vectors: feature hashing of a text's words and word pieces, computed in
// process with no model and no network. Texts that share words and pieces of words come out near
// each other; it is lexical, not semantic ("car" and "automobile" share nothing).
//
// Features: lower-cased words (maximal runs of letters, digits and combining marks), the bigrams
// of adjacent words, and the character 3- to 5-grams of each word framed by a start and an end
// mark (as "<ca", "cat", "at>", ..., "<cat>"). Each feature is hashed with a fixed seed to a
// bucket and a sign; a feature seen n times adds 1 + ln(n) with its sign to its bucket, and the
// vector is scaled to unit length.
//
// A pure function of its inputs: the same text and dimension give the same vector in every run,
// process and thread, and stored vectors keep matching new ones, so changing any constant or rule
// here changes what earlier stored rows mean. Safe to call from any number of threads at once.
#include <cstdint>
#include <string_view>

#include "embedding/embedder.hpp"

namespace kv::embedding {

// pgvector's largest dimension for the vector type.
inline constexpr std::int64_t kMaxLocalDim = 16000;

// The unit vector of dim components for text; dim must be in [1, kMaxLocalDim]. Any bytes are
// taken (invalid UTF-8 counts as U+FFFD). A text without letters or digits gets one fixed unit
// vector, so that every vector has a cosine distance to every other. Memory stays bounded for any
// length of text: beyond a large number of distinct features, counts are added to the buckets
// part by part.
Vector featureHashingEmbedding(std::string_view text, std::int64_t dim);

}  // namespace kv::embedding
