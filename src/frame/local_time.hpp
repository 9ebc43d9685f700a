#pragma once
// Database times as answers show them: in the process's local zone, to the microsecond.
#include "json/value.hpp"
#include "pg/timestamp.hpp"

namespace kv::frame {

json::Time localTime(pg::Timestamp t);

}  // namespace kv::frame
