#pragma once
// The words of a text or hybrid query, split by the web-search syntax into what ranks a row and
// what restricts the rows. Pure: thread-safe, no state.
//
// Plain words rank: a row holding any of them is a candidate, scored by BM25. A "quoted phrase"
// must occur and its words rank as well; -word (or -"phrase") must not occur and does not rank;
// `or` between two items makes either of them do. A group joined by `or` that holds a phrase or an
// exclusion restricts as one alternative; a group of plain words only ranks, which any-word
// matching already makes an alternative.
#include <optional>
#include <string>
#include <string_view>

namespace kv::kb {

struct TextQuery {
  std::string rankingWords;               // the words that rank, for to_tsvector
  std::optional<std::string> restriction;  // the rest in web-search syntax, for websearch_to_tsquery
};

TextQuery splitTextQuery(std::string_view query);

}  // namespace kv::kb
