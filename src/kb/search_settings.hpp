#pragma once
// The settings of /kb/search, read once at start and passed to the handler.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::kb {

inline constexpr std::string_view kDefaultTextSearchConfig = "simple";

// Measured (bench/text-ranking, 100 000 chunks of manual pages, keyword queries): at 1000
// candidates MRR@10 0.544 at a p50 of 15 ms, against 0.569 for every matching row at 841 ms;
// 4000 gave 0.569 at 55 ms, 250 0.499 at 6 ms.
inline constexpr std::int64_t kDefaultTextCandidates = 1000;

struct SearchSettings {
  // TEXT_SEARCH_CONFIG without surrounding white space, "simple" when unset or blank: the
  // PostgreSQL text search configuration of the text and hybrid modes (simple assumes no
  // language; english and the others stem). db/schema.sql builds the stored text search form
  // from the same variable by the same rule, so that stored rows and queries agree.
  std::string textSearchConfig;
  // EXACT_SEARCH_ROWS: a filtered vector ranking over at most this many rows (collection, scope
  // and filter together) reads them all instead of walking the HNSW index, which would visit
  // and reject many rows for each that passes and miss some of the nearest (bench/README.md).
  std::int64_t exactSearchRows = 10000;
  // HALFVEC_OVERSAMPLE, BIT_OVERSAMPLE: through a quantized index, the ranking takes this many
  // times its rows as candidates and orders them by their full vectors. Measured (bench/indexes,
  // 100 000 rows of 1024 dimensions, top 10): halfvec recall 0.991 at 2, as the full index; bit
  // 0.950 at 4, 0.980 at 8, 0.995 at 16, for 1 376, 966 and 522 searches/s (full: 230).
  std::int64_t halfvecOversample = 2;
  std::int64_t bitOversample = 8;
  // TEXT_SEARCH_CANDIDATES: most rows the word ranking scores for one search.
  std::int64_t textCandidates = kDefaultTextCandidates;
};

// Fails with the message of the first setting that is not a positive integer.
Result<SearchSettings> readSearchSettings();

}  // namespace kv::kb
