/*
 * Runs a counting delete statement for a route and turns its single row into the answer. The count
 * comes from column 0 of that row, and either a JSON body or a storage failure is written to the
 * response, never both.
 */
#include "kb/deleted_count.hpp"

#include <cstdint>

#include "frame/envelope.hpp"
#include "kb/write_failure.hpp"

namespace kv::kb {

namespace {

struct DeletedResponse {
  std::int64_t deleted = 0;
  static constexpr std::string_view jsonName = "DeletedResponse";
  static constexpr auto jsonFields() { return std::make_tuple(json::field("deleted", &DeletedResponse::deleted)); }
};

}  // namespace

boost::asio::awaitable<void> answerDeletedCount(db::Session& session, http::Response& res,
                                                pg::Statement statement, std::vector<pg::Param> params,
                                                std::string_view route, std::string_view failure) {
  auto row = co_await session.queryRow(statement, std::move(params));
  // A failed statement is carried over as a failed count, so that it and an unreadable column
  // share the one error branch below.
  auto deleted = row ? row->int64(0) : Result<std::int64_t>(fail(row.error()));
  if (!deleted) co_return writeStorageFailure(res, route, "delete_failed", failure, deleted.error());
  frame::writeJSON(res, 200, DeletedResponse{*deleted});
}

}  // namespace kv::kb
