#pragma once
// How the knowledge-base routes answer a statement that failed in the database, or rows of its
// answer that could not be read.
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "frame/refusal.hpp"
#include "http/message.hpp"

namespace kv::kb {

// A value of the request that the database refused (SQLSTATE class 22, a data exception, but for
// the bare 22000 of a vector of the wrong dimension, or 54, a program limit such as "string is too
// long for tsvector"): logs "<route> refused by the database: <error>" and gives the 400
// "invalid_request" with "<failure>: the database cannot take a value of this request", the
// server's text staying in the log. None for any other failure.
std::optional<frame::Refusal> refusedValue(std::string_view route, std::string_view failure, const Error& error);

// A refused value as refusedValue gives it; any other failure logs "<route> failed: <error>" and
// answers 500 with the code and "<failure>: <error>", both with the error's text (route as the log
// names it, "kb.get"; failure as the client reads it, "failed to get chunks").
void writeStorageFailure(http::Response& res, std::string_view route, std::string_view code, std::string_view failure,
                         const Error& error);

// The same as a value: logs the line now and gives the answer to write.
frame::Refusal storageRefusal(std::string_view route, std::string_view code, std::string_view failure, const Error& error);

// writeStorageFailure with the code of the routes that write rows, upsert_failed.
void writeUpsertFailure(http::Response& res, std::string_view route, std::string_view failure, const Error& error);

}  // namespace kv::kb
