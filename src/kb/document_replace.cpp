/*
 * Replaces a document's chunks in three stages: a check for foreign chunks outside the
 * transaction, the embedding of the rows, then the transaction that locks, removes and writes.
 * Embedding comes before the transaction so that no lock is held while the embedder is called.
 * Since chunks may change in between, the foreign check is repeated under the lock, and that
 * second result decides. Inner steps report plain errors or a Replaced value; the outer function
 * turns these into refusals.
 */
#include "kb/document_replace.hpp"

#include "kb/embed_all.hpp"
#include "kb/foreign_rows.hpp"
#include "kb/write_failure.hpp"
#include "pg/errors.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// Held until the transaction ends; replaces of other documents go on meanwhile.
constexpr auto kLockDocument = pg::Statement::prepared(
    "\nSELECT pg_advisory_xact_lock(hashtextextended($1 || '/' || $2::uuid::text, 0))\n");

// Removes the document's earlier chunks unless one of them is outside the key's scope; gives the
// number of those (nothing is removed when it is not 0) and of the removed ones.
constexpr auto kRemoveEarlierChunks = pg::Statement::prepared(
    "\nWITH earlier AS (\n"
    "  SELECT id, (metadata #> '{permissions,users}' @> $3::jsonb) IS TRUE AS visible\n"
    "  FROM kb_doc_chunks\n"
    "  WHERE collection = $1 AND doc_id = $2::uuid\n"
    "  FOR UPDATE\n"
    "), gone AS (\n"
    "  DELETE FROM kb_doc_chunks\n"
    "  WHERE id IN (SELECT id FROM earlier WHERE visible)\n"
    "    AND NOT EXISTS (SELECT 1 FROM earlier WHERE NOT visible)\n"
    "  RETURNING 1\n"
    ")\n"
    "SELECT (SELECT count(*) FROM earlier WHERE NOT visible), (SELECT count(*) FROM gone)\n");

// A foreign chunk is an outcome and not an error, so that the caller can answer it with 403 while
// database errors become 500.
enum class Replaced { done, foreign };

constexpr std::string_view kForeignDocumentMessage = "doc_id has chunks outside this key's permitted users";

// The replace itself, in one transaction; dropped without commit on every other way out.
awaitable<Result<Replaced>> replaceInTransaction(db::Session& session, const DocumentTarget& target,
                                                 const std::vector<BatchRow>& rows) {
  auto transaction = co_await session.begin();
  if (!transaction) co_return fail(transaction.error());
  std::vector<pg::Param> lock;
  lock.push_back(pg::Param::text(target.collection));
  lock.push_back(pg::Param::text(target.docId));
  // The lock must come first. FOR UPDATE in the next statement locks only rows that exist, so two
  // first uploads of one document would not wait for each other without it. Its key is the
  // collection and the doc_id cast to uuid, so different spellings of one uuid take the same lock.
  auto locked = co_await transaction->exec(kLockDocument, std::move(lock));
  if (!locked) co_return fail(locked.error());
  std::vector<pg::Param> earlier;
  earlier.push_back(pg::Param::text(target.collection));
  earlier.push_back(pg::Param::text(target.docId));
  earlier.push_back(pg::Param::text(target.scopeUsers));
  auto removed = co_await transaction->query(kRemoveEarlierChunks, std::move(earlier));
  if (!removed) co_return fail(removed.error());
  if (removed->empty()) co_return fail(pg::noRowsError());
  // Column 0 counts the foreign chunks. With 5 earlier chunks of which 1 is foreign, the statement
  // gives (1, 0): nothing was deleted, and the replace stops below. With 5 visible ones it gives
  // (0, 5) and goes on.
  auto foreign = (*removed)[0].int64(0);
  if (!foreign) co_return fail(foreign.error());
  if (*foreign != 0) {
    co_await transaction->rollback();
    co_return Replaced::foreign;
  }
  // The new rows go through the same transaction as the removal, so the earlier chunks disappear
  // only if the new ones are stored.
  auto committed = co_await commitRows(*transaction, target.collection, rows, target.scopeUsers);
  if (!committed) co_return fail(committed.error());
  // A false value without an error is also reported as foreign, and so is answered 403 like an
  // earlier foreign chunk.
  co_return *committed ? Replaced::done : Replaced::foreign;
}

}  // namespace

awaitable<Result<void, frame::Refusal>> replaceDocumentChunks(db::Session& session, const embedding::Embedder& embedder,
                                                              std::int64_t dim, const DocumentTarget& target,
                                                              std::vector<BatchRow>& rows) {
  const auto storageFailed = [&](const Error& e) {
    return unexpected<frame::Refusal>(storageRefusal(target.route, "upsert_failed", "failed to store document", e));
  };
  // A foreign earlier chunk refused before the embedding calls are paid for.
  auto foreign = co_await documentHasForeignChunks(session, target.collection, target.docId, target.scopeUsers);
  if (!foreign) co_return storageFailed(foreign.error());
  if (*foreign) co_return frame::refuse(403, "forbidden", std::string(kForeignDocumentMessage));
  // Fills the vectors in the caller's rows. A failure here leaves the database untouched and
  // passes on the embedder's own status, code and message.
  auto completed = co_await completeVectors(embedder, rows, dim);
  if (!completed) co_return frame::refuse(completed.error().status, completed.error().code, completed.error().message);
  auto replaced = co_await replaceInTransaction(session, target, rows);
  if (!replaced) co_return storageFailed(replaced.error());
  if (*replaced == Replaced::foreign) co_return frame::refuse(403, "forbidden", std::string(kForeignDocumentMessage));
  co_return Result<void, frame::Refusal>();
}

}  // namespace kv::kb
