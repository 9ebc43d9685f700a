#pragma once
// Many rows of one collection written by one statement inside a transaction, under the upsert's
// overwrite rule: an existing row with the same id is replaced only when the writing key can see
// it. Used by /kb/upsert-batch and /kb/documents.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pg/transaction.hpp"

namespace kv::kb {

struct BatchRow {
  std::string id;
  std::string docID;
  std::int64_t chunkIndex = 0;
  std::string content;
  std::string metadata;  // stamped JSON text
  std::vector<double> vector;
};

// Writes every row (ids distinct). True when all were written; false when some id names a row
// that the users (usersJSON, a JSON array) cannot see: those were left alone, and the caller must
// not commit. Fails with the database's error.
boost::asio::awaitable<Result<bool>> writeRows(pg::Transaction& transaction, const std::string& collection,
                                               const std::vector<BatchRow>& rows, const std::string& usersJSON);

// writeRows, then the commit when every row was written. When some id names a row that the users
// cannot see, the transaction is rolled back instead and the result is false.
boost::asio::awaitable<Result<bool>> commitRows(pg::Transaction& transaction, const std::string& collection,
                                                const std::vector<BatchRow>& rows, const std::string& usersJSON);

}  // namespace kv::kb
