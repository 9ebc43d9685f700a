#pragma once
// The replace of a whole document, shared by the routes that store documents (/kb/documents,
// /kb/files). Every row is embedded first; only then, in one transaction that holds a lock on
// the document, are its earlier chunks removed and the new ones written. Any failure changes
// nothing; two replaces of one document at once end with one complete set of chunks. An earlier
// chunk that the key cannot see refuses the whole replace, looked for before the embedding calls
// as well as inside the transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "embedding/embedder.hpp"
#include "db/session.hpp"
#include "frame/refusal.hpp"
#include "kb/row_batch.hpp"

namespace kv::kb {

struct DocumentTarget {
  std::string_view route;  // as the log names it, "kb.documents"
  const std::string& collection;
  const std::string& docId;
  const std::string& scopeUsers;  // usersJSON of the key's users
};

// Replaces the document's chunks by the rows (their vectors computed where missing). Refused:
// 403 forbidden for a foreign earlier chunk, 400 for a failed embedding, 500 upsert_failed
// "failed to store document: <error>" (logged as "<route> failed: <error>") for the database.
boost::asio::awaitable<Result<void, frame::Refusal>> replaceDocumentChunks(db::Session& session,
                                                                           const embedding::Embedder& embedder,
                                                                           std::int64_t dim, const DocumentTarget& target,
                                                                           std::vector<BatchRow>& rows);

}  // namespace kv::kb
