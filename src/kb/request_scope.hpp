#pragma once
// What the knowledge-base endpoints share about the caller and the statement parameters.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/envelope.hpp"
#include "frame/refusal.hpp"
#include "http/message.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/filter.hpp"
#include "pg/statement_builder.hpp"

namespace kv::kb {

// The permitted users attached by API-key authentication, or none when missing or empty.
const std::vector<std::string>* permittedUsers(const http::Request& req);

// Answers 403 "permissions.users not set".
void writeForbiddenNoUsers(http::Response& res);

// The checks of the POST-only routes before their body is read: any other method gets a bare
// 405, a key without users the 403 above. The users, or the refusal.
Result<const std::vector<std::string>*, frame::Refusal> admitPost(const http::Request& req);
// The same with the refusal written: the users, or none when the answer has been written.
const std::vector<std::string>* admitPostWithUsers(const http::Request& req, http::Response& res);

// The checks of the POST routes on one collection, in their order: admitPostWithUsers, the body
// read into body (decodeJSON), then its "collection" by checkCollection (400 invalid_request). The
// users, or none when the answer has been written.
template <class Body>
boost::asio::awaitable<const std::vector<std::string>*> admitCollectionRequest(http::Request& req, http::Response& res,
                                                                               Body& body) {
  const auto* users = admitPostWithUsers(req, res);
  if (!users) co_return nullptr;
  const bool decoded = co_await frame::decodeJSON(req, res, body);
  if (!decoded) co_return nullptr;
  auto collection = checkCollection(body.collection);
  if (!collection) {
    frame::writeInvalidRequest(res, collection.error().message);
    co_return nullptr;
  }
  co_return users;
}

// Compiles the client's filter (nullptr for none) under the scope (buildScopedFilterSQL) numbered
// from the statement's next placeholder and binds its values there: the condition, to append to
// the statement (more than once if need be), or the compiler's refusal.
Result<std::string> bindScopedFilter(pg::StatementBuilder& statement, const json::Value* client, const json::Value& scope);
// The same for one filter alone (buildFilterSQL).
Result<std::string> bindFilter(pg::StatementBuilder& statement, const json::Value& filter);

}  // namespace kv::kb
