#pragma once
// How the routes that write rows answer a write that failed in the database.
#include <string_view>

#include "base/error.hpp"
#include "http/message.hpp"

namespace kv::kb {

// Logs "<route> failed: %v" and answers 500 upsert_failed "<failure>: %v", both with the error's
// text (route as the log names it, "kb.upsert"; failure as the client reads it, "failed to
// upsert document").
void writeUpsertFailure(http::Response& res, std::string_view route, std::string_view failure, const Error& error);

}  // namespace kv::kb
