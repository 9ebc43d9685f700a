#pragma once
// The knowledge-base endpoints. Each runs inside frame::withDatabase, which answers for them when
// there is no database.
#include "frame/with_database.hpp"

namespace kv::kb {

frame::DatabaseHandler handleKbUpsert();
frame::DatabaseHandler handleKbSearch();
frame::DatabaseHandler handleCollections();
frame::DatabaseHandler handleAdminCollections();

}  // namespace kv::kb
