#pragma once
// Reading the calling coroutine's cancellation without awaiting anything: a coroutine that throws
// on cancellation (Asio's default) would throw at its next co_await instead of returning the
// error value, so the pool looks before every wait. The state is fetched once per coroutine
// (co_await this_coro::cancellation_state) and always shows the current value.
//
// Never put a co_await inside an if condition: g++ 12 miscompiles some of those (the coroutine's
// parameters read as garbage); await into a variable first.
#include <boost/asio/cancellation_state.hpp>

namespace kv::pg {

inline bool isCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace kv::pg
