#pragma once
// What PostgreSQL's text search can take, checked before any statement runs, so that a query or a
// chunk beyond it is the client's 400 rather than the database's failure. Pure functions.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::kb {

// A text or hybrid query: websearch_to_tsquery keeps its operators on a stack of 32, and a query
// of very many words nests its matching deeper than the server's stack allows (18,680 words did);
// the bounds below leave both far behind any query a person types.
inline constexpr std::size_t kMaxTextQueryBytes = 16384;
inline constexpr std::size_t kMaxTextQueryWords = 1024;
inline constexpr std::size_t kMaxNegationsInARow = 32;

// "query must not contain NUL characters", "query is too long for text search (at most 16384
// bytes)", "query has too many words for text search (at most 1024)", "query has too many '-' in
// a row for text search (at most 32)".
Result<void> checkTextQuery(std::string_view query);

// A tsvector holds at most 1 MiB - 1 of lexemes with their positions. A chunk's are estimated from
// its distinct words (runs of letters and digits, ASCII lower-cased, each of at most 2047 bytes,
// the longest word PostgreSQL indexes) as the server lays them out: "content has too many
// distinct words for text search (at most 1048575 bytes of them)" beyond. A chunk of less than a
// third of the bound always passes.
inline constexpr std::size_t kMaxLexemeBytes = (1u << 20) - 1;
Result<void> checkTextSearchSize(std::string_view content);
// The same for each chunk of a split document.
Result<void> checkTextSearchSizes(const std::vector<std::string>& chunks);

}  // namespace kv::kb
