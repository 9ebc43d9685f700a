#pragma once
// An event loop on the test's own thread: run takes one coroutine of the code under test to its
// end and gives its result, so that a test reads as plain calls in their order.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kv::test {

class TestLoop {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future);
    ioc_.restart();
    ioc_.run();
    return result.get();
  }

 private:
  boost::asio::io_context ioc_;
};

}  // namespace kv::test
