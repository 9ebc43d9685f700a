// POST /kb/scroll: pages through the rows of one collection that the key can see, optionally
// under a metadata filter, in the order of their ids. Each page resumes after the last id of the
// one before (keyset, never OFFSET), so a client following next_cursor to its end sees every row
// that existed during the whole scroll exactly once, whatever was written meanwhile. Reads only.
#include "db/session.hpp"
#include "frame/envelope.hpp"
#include "kb/chunk_record.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/chunk_table.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "kb/write_failure.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

constexpr std::int64_t kDefaultLimit = 100;

struct KbScrollRequest {
  std::string collection;
  std::optional<json::Object> filter;
  std::int64_t limit = 0;
  std::optional<std::string> cursor;
  bool includeEmbedding = false;
  static constexpr std::string_view jsonName = "KbScrollRequest";
  static constexpr auto jsonFields() {
    using R = KbScrollRequest;
    return std::make_tuple(json::field("collection", &R::collection), json::field("filter", &R::filter),
                           json::field("limit", &R::limit), json::field("cursor", &R::cursor),
                           json::field("include_embedding", &R::includeEmbedding));
  }
};

struct KbScrollResponse {
  std::vector<ChunkRecord> results;
  std::optional<std::string> nextCursor;  // null on the last page
  static constexpr std::string_view jsonName = "KbScrollResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("results", &KbScrollResponse::results),
                           json::field("next_cursor", &KbScrollResponse::nextCursor));
  }
};

// A cursor is "1" (its format) and the 32 hexadecimal digits of the last id of a page.
constexpr char kCursorFormat = '1';

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string cursorAfter(const std::string& id) {
  std::string cursor(1, kCursorFormat);
  for (char c : id) {
    if (c != '-') cursor += c;
  }
  return cursor;
}

// The id a cursor resumes after, in 8-4-4-4-12 form; none for text the service did not write.
std::optional<std::string> idOfCursor(const std::string& cursor) {
  if (cursor.size() != 33 || cursor[0] != kCursorFormat) return std::nullopt;
  std::string id;
  for (std::size_t i = 1; i < cursor.size(); ++i) {
    if (!isLowerHex(cursor[i])) return std::nullopt;
    if (i == 9 || i == 13 || i == 17 || i == 21) id += '-';
    id += cursor[i];
  }
  return id;
}

awaitable<void> scroll(db::Session& session, http::Request& req, http::Response& res) {
  KbScrollRequest body;
  const auto* users = co_await admitCollectionRequest(req, res, body);
  if (!users) co_return;
  if (body.limit == 0) body.limit = kDefaultLimit;
  if (body.limit < 1 || body.limit > static_cast<std::int64_t>(kMaxItems)) {
    co_return frame::writeInvalidRequest(res, "limit must be between 1 and " + std::to_string(kMaxItems));
  }
  std::optional<std::string> after;
  if (body.cursor) {
    after = idOfCursor(*body.cursor);
    if (!after) co_return frame::writeInvalidRequest(res, "cursor is invalid");
  }
  const json::Value scope = userScopeFilter(*users);
  const json::Value client = body.filter ? json::Value(std::move(*body.filter)) : json::Value();
  if (auto one = checkOneOperatorPerNode(client); !one) co_return frame::writeInvalidRequest(res, one.error().message);
  pg::StatementBuilder statement;
  statement.bind("collection", pg::Param::text(body.collection))
      .bind("embedding", pg::Param::boolean(body.includeEmbedding))
      .bind("after", after ? pg::Param::text(*after) : pg::Param::null());
  auto condition = bindScopedFilter(statement, body.filter ? &client : nullptr, scope);
  if (!condition) co_return frame::writeInvalidRequest(res, condition.error().message);
  statement.bind("limit", pg::Param::int64(body.limit + 1));  // one more tells whether a next page exists
  statement.append(sql::kScrollHead).append(*condition).append(sql::kScrollTail);
  auto [sql, params] = statement.take();
  auto rows = co_await session.query(sql.reading(), std::move(params));
  if (!rows) {
    co_return writeStorageFailure(res, "kb.scroll", "scroll_failed", "failed to scroll chunks", rows.error());
  }
  const std::size_t page = std::min(rows->size(), static_cast<std::size_t>(body.limit));
  auto records = readChunkRecords(*rows, page);
  if (!records) {
    co_return writeStorageFailure(res, "kb.scroll", "scroll_failed", "failed to read chunks", records.error());
  }
  KbScrollResponse out{std::move(*records), std::nullopt};
  if (rows->size() > page) out.nextCursor = cursorAfter(out.results.back().id);
  frame::writeJSON(res, 200, out);
}

}  // namespace

frame::DatabaseHandler handleKbScroll() { return scroll; }

}  // namespace kv::kb
