#pragma once
// How the knowledge-base routes answer a statement that failed in the database, or rows of its
// answer that could not be read.
#include <string_view>

#include "base/error.hpp"
#include "frame/refusal.hpp"
#include "http/message.hpp"

namespace kv::kb {

// Logs "<route> failed: <error>" and answers 500 with the code and "<failure>: <error>", both with the
// error's text (route as the log names it, "kb.get"; failure as the client reads it, "failed to
// get chunks").
void writeStorageFailure(http::Response& res, std::string_view route, std::string_view code, std::string_view failure,
                         const Error& error);

// The same as a value: logs the line now and gives the answer to write.
frame::Refusal storageRefusal(std::string_view route, std::string_view code, std::string_view failure, const Error& error);

// writeStorageFailure with the code of the routes that write rows, upsert_failed.
void writeUpsertFailure(http::Response& res, std::string_view route, std::string_view failure, const Error& error);

}  // namespace kv::kb
