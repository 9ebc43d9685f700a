#include "frame/limits.hpp"

#include "frame/settings.hpp"

namespace kv::frame {

Result<Limits> readLimits() {
  Limits limits;
  for (auto r : {readPositive("MAX_BODY_BYTES", limits.server.bodyBytes),
                 readPositive("BODY_TIMEOUT", limits.server.bodyTime),
                 readPositive("DATABASE_POOL_WAIT", limits.poolWait),
                 readPositive("MAX_CHUNKS", limits.maxChunks)}) {
    if (!r) return fail(std::move(r.error()));
  }
  return limits;
}

}  // namespace kv::frame
