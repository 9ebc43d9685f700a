#include "frame/limits.hpp"

#include "frame/settings.hpp"

namespace kv::frame {

Result<Limits> readLimits() {
  Limits limits;
  for (auto r : {readPositive("DATABASE_POOL_WAIT", limits.poolWait),
                 readPositive("MAX_CHUNKS", limits.maxChunks)}) {
    if (!r) return fail(std::move(r.error()));
  }
  return limits;
}

}  // namespace kv::frame
