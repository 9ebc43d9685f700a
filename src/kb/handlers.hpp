#pragma once
// The knowledge-base endpoints. Each keeps the pool (none without a database, in which case it
// answers 500 db_not_configured before anything else).
#include <memory>

#include "http/message.hpp"

namespace kv::pg {
class Pool;
}

namespace kv::kb {

http::Handler handleKbUpsert(std::shared_ptr<pg::Pool> pool);
http::Handler handleKbSearch(std::shared_ptr<pg::Pool> pool);
http::Handler handleCollections(std::shared_ptr<pg::Pool> pool);
http::Handler handleAdminCollections(std::shared_ptr<pg::Pool> pool);

}  // namespace kv::kb
