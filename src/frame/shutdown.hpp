#pragma once
// Serving until a termination signal, then ending in order.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace kv::frame {

// Blocks the calling thread until SIGTERM or SIGINT arrives (watched on the loop, which must be
// running) and gives its name. The signals' default action is back in place when it returns, so
// that a second one ends the process at once.
const char* waitForStopSignal(const boost::asio::any_io_executor& loop);

}  // namespace kv::frame
