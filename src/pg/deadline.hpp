#pragma once
// A deadline around any operation that gives a Result: withDeadline(pool->queryRow(...), 2s).
// When the time runs out the operation is cancelled (a running statement on the server too) and
// the result is onTimeout, by default ErrorKind::cancelled with "context deadline exceeded"; the
// caller's own
// cancellation still gives "context canceled". An operation that has already succeeded keeps its
// result.
//
// The deadline adds to the caller's cancellation. For a deadline of its own that the caller's
// cancellation does not reach, spawn it apart: co_spawn(executor, withDeadline(...),
// bind_cancellation_slot(cancellation_slot(), use_awaitable)). T must be default-constructible
// (Asio keeps a result slot for the operation).
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "pg/cancellation.hpp"
#include "pg/errors.hpp"

namespace kv::pg {

template <class T>
boost::asio::awaitable<Result<T>> withDeadline(boost::asio::awaitable<Result<T>> operation,
                                               std::chrono::steady_clock::duration limit,
                                               Error onTimeout = deadlineError()) {
  namespace asio = boost::asio;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) co_return fail(canceledError());
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, fault, result, timerError] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (fault) std::rethrow_exception(fault);
  if (!result && result.error().is(ErrorKind::cancelled) && !timerError) co_return fail(std::move(onTimeout));
  co_return std::move(result);
}

}  // namespace kv::pg
