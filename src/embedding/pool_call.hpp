#pragma once
// One request's trip through the built-in inference pool as an Asio operation: completes on the
// caller's executor, once, with the pool's answer, its failure or the caller's cancellation (which
// withdraws the request from the queue).
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "base/error.hpp"
#include "models/inference_pool.hpp"

namespace kv::embedding {

// The process's inference pool, started on first use (builtin.cpp).
models::InferencePool& builtinPool();

namespace detail {

template <class Handler>
struct PoolCall : std::enable_shared_from_this<PoolCall<Handler>> {
  explicit PoolCall(Handler h)
      : handler(std::move(h)), slot(boost::asio::get_associated_cancellation_slot(*handler)),
        executor(boost::asio::get_associated_executor(*handler)) {}

  void complete(Result<std::vector<float>> result) {
    if (finished.exchange(true)) return;
    boost::asio::post(executor, [self = this->shared_from_this(), r = std::move(result)]() mutable {
      self->slot.clear();
      auto h = std::move(*self->handler);
      self->handler.reset();
      std::move(h)(std::move(r));
    });
  }

  std::optional<Handler> handler;
  boost::asio::cancellation_slot slot;
  boost::asio::associated_executor_t<Handler> executor;
  std::atomic<bool> finished{false};
};

}  // namespace detail

template <class Token>
auto infer(models::InferenceRequest request, Token&& token) {
  return boost::asio::async_initiate<Token, void(Result<std::vector<float>>)>(
      [](auto handler, models::InferenceRequest req) {
        auto call = std::make_shared<detail::PoolCall<decltype(handler)>>(std::move(handler));
        req.done = [call](Result<std::vector<float>> r) { call->complete(std::move(r)); };
        auto ticket = builtinPool().submit(std::move(req));
        if (!ticket) return call->complete(fail(ticket.error()));
        if (call->slot.is_connected()) {
          call->slot.assign([call, t = *ticket](boost::asio::cancellation_type) {
            builtinPool().withdraw(t);
            call->complete(fail("context canceled", ErrorKind::cancelled));
          });
        }
      },
      token, std::move(request));
}

}  // namespace kv::embedding
