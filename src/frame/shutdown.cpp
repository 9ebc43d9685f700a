/*
 * Turns an asynchronous signal wait into a blocking call.
 */
#include "frame/shutdown.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

namespace kv::frame {

const char* waitForStopSignal(const boost::asio::any_io_executor& loop) {
  boost::asio::signal_set signals(loop, SIGTERM, SIGINT);
  // Blocks this thread, so it must not be the only one running the loop, or the wait would never
  // complete.
  const int number = signals.async_wait(boost::asio::use_future).get();
  boost::system::error_code ignored;
  signals.clear(ignored);
  return number == SIGTERM ? "SIGTERM" : "SIGINT";
}

}  // namespace kv::frame
