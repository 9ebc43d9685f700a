#pragma once
// Runs one coroutine of the code under test on an io_context of its own, on a thread of its own,
// so that the test thread can watch the stub meanwhile and cancel the call.
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kv::test {

template <class T>
class BackgroundCall {
 public:
  explicit BackgroundCall(boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(
        ioc_, std::move(task),
        boost::asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e, T value) {
          if (e)
            promise_.set_exception(e);
          else
            promise_.set_value(std::move(value));
        }));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~BackgroundCall() {
    ioc_.stop();
    thread_.join();
  }

  // Emits the caller's cancellation into the call, as a client that goes away does.
  void cancel() {
    boost::asio::post(ioc_, [this] { signal_.emit(boost::asio::cancellation_type::terminal); });
  }

  // The call's result, or none when it has not finished within the deadline.
  std::optional<T> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    if (future_.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::cancellation_signal signal_;
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
  std::thread thread_;
};

// Runs the coroutine to its end and gives its result.
template <class T>
T runCall(boost::asio::awaitable<T> task) {
  return BackgroundCall<T>(std::move(task)).wait().value();
}

}  // namespace kv::test
