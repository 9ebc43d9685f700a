#pragma once
// The statement of one /kb/search request, by mode, with its parameters in placeholder order and
// the HNSW index settings it is to run under. Pure functions: thread-safe, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "pg/param.hpp"
#include "pg/statement.hpp"

namespace kv::kb {

// How the rows are ranked: by cosine distance to the query vector, by the full-text ranking of
// the query text, or by reciprocal rank fusion of both.
enum class SearchMode { vector, text, hybrid };

// How the vector ranking reaches its rows: an exact scan of every row that passes (a filter few
// rows pass), the full-precision HNSW index (or, without an index, the same statement as an exact
// scan), or a quantized HNSW index whose oversampled candidates are ordered again by their full
// vectors. Every path scores each row by its full vector.
enum class VectorPath { exact, full, halfvec, bit };

// What the statement needs from a checked request.
struct SearchQuery {
  SearchMode mode = SearchMode::vector;
  std::string text;                      // the query text
  std::string vector;                    // the vector literal of the query vector; not in text mode
  std::optional<std::string> collection;  // one collection, else `collections`
  std::vector<std::string> collections;
  std::int64_t topK = 0;
  std::optional<double> minScore;  // vector mode only
  bool filtered = false;           // the client's filter restricts the rows (more than {})
  std::string textSearchConfig;
  VectorPath path = VectorPath::full;
  int dim = 0;                  // the embedding column's, for a quantized index's expression
  std::int64_t oversample = 1;  // a quantized path's candidates per ranked row
  std::int64_t tableRows = 0;   // the table's size as last counted; 0 when unknown
  std::int64_t textCandidates = 0;  // the word ranking's candidate cap, raised to the rows it ranks
};

// The HNSW settings for the statement alone (SET LOCAL): the candidate list and the iterative scan
// that keeps reading the index while the filters reject rows.
struct IndexSettings {
  std::int64_t efSearch = 0;
  std::string_view iterativeScan;
};

struct SearchStatement {
  pg::Statement sql;
  std::vector<pg::Param> params;
  std::optional<IndexSettings> index;  // none in text mode, which reads no vector index
};

// Each leg of a hybrid search ranks this many rows before the fusion.
std::int64_t hybridLegDepth(std::int64_t topK);

// The statement under the client's filter (nullptr for none) joined with the scope, or the filter
// compiler's refusal. Each statement's own parameters come first, so that only the limit's
// follows the filter's.
Result<SearchStatement> searchStatement(const SearchQuery& query, const json::Value* client, const json::Value& scope);

// The count of the rows that the vector ranking of the query would rank (collection, scope and
// filter, without a score threshold), up to `bound`: one row, one bigint; or the filter
// compiler's refusal.
Result<SearchStatement> selectivityProbe(const SearchQuery& query, const json::Value* client, const json::Value& scope,
                                         std::int64_t bound);

}  // namespace kv::kb
