#pragma once
// What the knowledge-base endpoints share about the caller and the statement parameters.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/envelope.hpp"
#include "http/message.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/filter.hpp"
#include "pg/param.hpp"

namespace kv::kb {

// The permitted users attached by API-key authentication, or none when missing or empty.
const std::vector<std::string>* permittedUsers(const http::Request& req);

// Answers 403 "permissions.users not set".
void writeForbiddenNoUsers(http::Response& res);

// The checks of the POST-only routes before their body is read: any other method gets a bare
// 405, a key without users the 403 above. The users, or none when the answer has been written.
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

// Appends the parameters of a compiled filter in placeholder order.
void appendFilterParams(std::vector<pg::Param>& params, const std::vector<FilterParam>& filterParams);

}  // namespace kv::kb
