/*
 * Reference counting for text built at run time, shared by a statement's copies.
 */
#include "pg/statement.hpp"

namespace kv::pg {

Statement Statement::owned(std::string sql) { return Statement(new Owned{{1}, std::move(sql)}); }

void Statement::share(Owned* owned) { owned->copies.fetch_add(1, std::memory_order_relaxed); }

void Statement::release(Owned* owned) {
  // An old count of 1 means the last holder.
  if (owned->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owned;
}

}  // namespace kv::pg
