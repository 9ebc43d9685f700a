#pragma once
// Whether a write of many rows would meet rows outside the writing key's scope, asked before the
// write spends embedding calls on chunks that it would then refuse. Each write still decides
// inside its own transaction (row_batch, the document replace), which also catches a row written
// in between; these only answer the common case early. Both run on the primary.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "db/session.hpp"
#include "kb/row_batch.hpp"

namespace kv::kb {

// Whether any row's id names a stored chunk, of any collection, that the users (usersJSON, a JSON
// array) cannot see: the rows that the overwrite rule would skip.
boost::asio::awaitable<Result<bool>> anyForeignId(db::Session& session,
                                                  const std::vector<BatchRow>& rows, const std::string& usersJSON);

// Whether the document has a chunk in the collection that the users cannot see.
boost::asio::awaitable<Result<bool>> documentHasForeignChunks(db::Session& session,
                                                              const std::string& collection, const std::string& docID,
                                                              const std::string& usersJSON);

}  // namespace kv::kb
