#pragma once
// /ready, for load balancers: whether the database answers. /health stays the bare liveness
// answer.
#include <chrono>
#include <memory>

#include "http/message.hpp"

namespace kv::pg {
class Pool;
}

namespace kv::frame {

inline constexpr auto kReadyPingDeadline = std::chrono::seconds(1);

// Any method: 200 {"status":"ready"} when the pool's ping succeeds within kReadyPingDeadline, or
// when there is no pool; else 503 {"status":"unavailable","error":"<the ping's failure>"}.
http::Handler handleReady(std::shared_ptr<pg::Pool> pool);

}  // namespace kv::frame
