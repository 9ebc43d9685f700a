#include "access/init_store.hpp"

#include "access/memory_key_store.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "frame/settings.hpp"

namespace kv::access {

boost::asio::awaitable<Result<StoreSetup>> initStore() {
  const std::string url = frame::envRaw("DATABASE_URL");
  if (isBlank(url)) {
    logLine("warning: DATABASE_URL not set; using in-memory api key store");
    co_return StoreSetup{std::make_shared<MemoryKeyStore>(), nullptr, [] {}};
  }
  co_return fail("DATABASE_URL is not supported yet");
}

}  // namespace kv::access
