#pragma once
// What PostgreSQL's text search can take of a query, checked before any statement runs, so that a
// query beyond it is the client's 400 rather than the database's failure. Pure functions.
#include <cstddef>
#include <string_view>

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

}  // namespace kv::kb
