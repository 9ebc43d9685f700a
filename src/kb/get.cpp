// POST /kb/get: the rows of one collection with the given ids that the key can see, in the order
// of the ids (each row once); ids that are absent or not visible are simply missing. Reads only.
#include "db/session.hpp"
#include "frame/envelope.hpp"
#include "kb/chunk_record.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "kb/write_failure.hpp"
#include "pg/text_array.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// The request body. admitCollectionRequest needs the member named collection, which it checks
// after decoding; ids is left for the handler to check.
struct KbGetRequest {
  std::string collection;
  std::vector<std::string> ids;
  bool includeEmbedding = false;
  static constexpr std::string_view jsonName = "KbGetRequest";
  static constexpr auto jsonFields() {
    using R = KbGetRequest;
    // The strings are the names on the wire, so renaming a C++ member leaves the API unchanged,
    // while editing a string changes it.
    return std::make_tuple(json::field("collection", &R::collection), json::field("ids", &R::ids),
                           json::field("include_embedding", &R::includeEmbedding));
  }
};

struct KbGetResponse {
  std::vector<ChunkRecord> results;
  static constexpr std::string_view jsonName = "KbGetResponse";
  static constexpr auto jsonFields() { return std::make_tuple(json::field("results", &KbGetResponse::results)); }
};

// Admission comes first and has already written the answer when it returns null, so the handler
// must then stop without touching res. After that, each failing step writes one answer and
// returns.
awaitable<void> get(db::Session& session, http::Request& req, http::Response& res) {
  KbGetRequest body;
  const auto* users = co_await admitCollectionRequest(req, res, body);
  if (!users) co_return;
  if (auto ok = checkIdList(body.ids); !ok) co_return frame::writeInvalidRequest(res, ok.error().message);

  // Parameters are positional: this push order must match the placeholders $1 to $4 of kGetByIds.
  // The ids travel as one array literal, so the statement text stays the same for any number of
  // ids.
  std::vector<pg::Param> params;
  params.reserve(4);
  params.push_back(pg::Param::text(body.collection));
  params.push_back(pg::Param::text(pg::textArrayLiteral(body.ids)));
  params.push_back(pg::Param::boolean(body.includeEmbedding));
  params.push_back(pg::Param::text(usersJSON(*users)));
  auto rows = co_await session.query(sql::kGetByIds.reading(), std::move(params));
  // A failed query and unreadable rows share the code get_failed; the message tells them apart.
  // Finding no rows is not treated as a failure here.
  if (!rows) co_return writeStorageFailure(res, "kb.get", "get_failed", "failed to get chunks", rows.error());
  auto records = readChunkRecords(*rows, rows->size());
  if (!records) co_return writeStorageFailure(res, "kb.get", "get_failed", "failed to read chunks", records.error());
  frame::writeJSON(res, 200, KbGetResponse{std::move(*records)});
}

}  // namespace

frame::DatabaseHandler handleKbGet() { return get; }

}  // namespace kv::kb
