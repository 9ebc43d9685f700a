#pragma once
// Which approximate-search index the chunk table has (db/hnsw.sql builds one of three), its
// vectors' dimension and its size, as the catalog tells them. The search reads them through a
// VectorIndexCatalog shared by every event loop, so that an operator's migration to another index
// needs no setting and no restart.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "pg/rows.hpp"
#include "pg/statement.hpp"

namespace kv::kb {

// The HNSW index over the vectors: none, full precision, half precision (halfvec) or one bit a
// dimension (binary_quantize, by Hamming distance).
enum class VectorIndexKind { none, full, halfvec, bit };

struct VectorIndex {
  VectorIndexKind kind = VectorIndexKind::none;
  int dim = 0;            // the embedding column's dimension
  std::int64_t rows = 0;  // the table's rows as the last ANALYZE or VACUUM counted them
  friend bool operator==(const VectorIndex&, const VectorIndex&) = default;
};

// One row: the operator class of the newest valid HNSW index on kb_doc_chunks (empty without
// one), the embedding column's type modifier (its dimension) and pg_class.reltuples. A table that
// does not exist gives an empty class, so the search that follows fails as it always did.
inline constexpr auto kVectorIndexQuery = pg::Statement(R"sql(
SELECT coalesce((SELECT o.opcname::text
                 FROM pg_index i
                 JOIN pg_class c ON c.oid = i.indexrelid
                 JOIN pg_am a ON a.oid = c.relam
                 JOIN pg_opclass o ON o.oid = i.indclass[0]
                 WHERE i.indrelid = to_regclass('kb_doc_chunks') AND a.amname = 'hnsw' AND i.indisvalid AND i.indisready
                 ORDER BY c.oid DESC
                 LIMIT 1), ''),
       coalesce((SELECT atttypmod FROM pg_attribute WHERE attrelid = to_regclass('kb_doc_chunks') AND attname = 'embedding'), 0),
       coalesce((SELECT greatest(reltuples, 0)::bigint FROM pg_class WHERE oid = to_regclass('kb_doc_chunks')), 0)
)sql").reading();

// The index of kVectorIndexQuery's answer; an operator class the service has no statement for
// counts as none (exact search).
Result<VectorIndex> readVectorIndex(const pg::Rows& rows);

// The index as last read, shared by all loops. It is read again once it is older than kMaxAge,
// and at once after a search statement failed: dropping an index makes no statement fail, only
// slower, so the age is what follows a migration; the failure catches a table or column that
// changed under the service.
class VectorIndexCatalog {
 public:
  static constexpr std::chrono::seconds kMaxAge{5};

  // The index, or none when it is to be read again.
  std::optional<VectorIndex> current() const;
  void store(const VectorIndex& index);
  void forget();

 private:
  mutable std::mutex mutex_;
  std::optional<VectorIndex> index_;
  std::chrono::steady_clock::time_point readAt_;
};

}  // namespace kv::kb
