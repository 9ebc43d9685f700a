/*
 * Turns the catalog query's one row into a VectorIndex and keeps the last one stored behind a
 * mutex. A reader gets a whole copy or nothing, and nothing means query again and store.
 */
#include "kb/vector_index.hpp"

namespace kv::kb {

Result<VectorIndex> readVectorIndex(const pg::Rows& rows) {
  if (rows.size() != 1) return fail("the index query gave " + std::to_string(rows.size()) + " rows");
  const pg::Row row = rows[0];
  auto opclass = row.text(0);
  if (!opclass) return fail(opclass.error());
  auto dim = row.int64(1);
  if (!dim) return fail(dim.error());
  auto count = row.int64(2);
  if (!count) return fail(count.error());
  VectorIndex index{VectorIndexKind::none, static_cast<int>(*dim), *count};
  // A class matching none of these leaves kind at none, with dim and rows still filled.
  if (*opclass == "vector_cosine_ops") index.kind = VectorIndexKind::full;
  else if (*opclass == "halfvec_cosine_ops") index.kind = VectorIndexKind::halfvec;
  else if (*opclass == "bit_hamming_ops") index.kind = VectorIndexKind::bit;
  return index;
}

std::optional<VectorIndex> VectorIndexCatalog::current() const {
  std::lock_guard lock(mutex_);
  // An age of exactly five seconds is already stale; the steady clock ignores wall-clock changes.
  if (!index_ || std::chrono::steady_clock::now() - readAt_ >= kMaxAge) return std::nullopt;
  return index_;
}

void VectorIndexCatalog::store(const VectorIndex& index) {
  std::lock_guard lock(mutex_);
  index_ = index;
  readAt_ = std::chrono::steady_clock::now();
}

void VectorIndexCatalog::forget() {
  std::lock_guard lock(mutex_);
  index_.reset();
}

}  // namespace kv::kb
