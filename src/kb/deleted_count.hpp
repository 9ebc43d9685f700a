#pragma once
// What the routes that remove rows answer: how many went.
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/session.hpp"
#include "http/message.hpp"
#include "pg/param.hpp"

namespace kv::kb {

// Runs a statement whose one row holds the number of rows it removed and answers 200
// {"deleted":n}; a failure is logged "<route> failed: <error>" and answered 500 delete_failed
// "<failure>: <error>" (writeStorageFailure). route and failure are literals: they outlive the call.
boost::asio::awaitable<void> answerDeletedCount(db::Session& session, http::Response& res,
                                                pg::Statement statement, std::vector<pg::Param> params,
                                                std::string_view route, std::string_view failure);

}  // namespace kv::kb
