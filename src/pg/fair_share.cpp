/*
 * Caps the permits held at once, in total and per tenant, and queues callers that exceed either
 * cap. enter() takes a place at once or parks a Waiter until a grant, the time limit or
 * cancellation; releasing the Permit goes through leave(), which hands the freed place to a queued
 * caller. The counts, the queue and the granted flags change only under mutex_, which is never
 * held across a co_await.
 */
#include "pg/fair_share.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/registry.hpp"
#include "pg/cancellation.hpp"
#include "pg/errors.hpp"

namespace kv::pg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Observed only for the statements that had to wait: its count is the number of such waits.
metrics::Histogram& shareWaits() {
  static metrics::Histogram& histogram = metrics::registry().histogram(
      "korvane_db_pool_key_wait_seconds", "Time a statement waited for its key's share of a pool, when it had to.");
  return histogram;
}

}  // namespace

// As the pool's waiter: the grant is set under the lock, the wake-up sent outside it.
struct FairShare::Waiter {
  Waiter(const asio::any_io_executor& caller, std::string t) : ready(caller, 1), tenant(std::move(t)) {}
  void wake() { ready.try_send(boost::system::error_code()); }

  // Room for one message, so a wake-up sent before the receive has started is kept.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
  const std::string tenant;
  bool granted = false;  // guarded by the share's mutex
};

// With 10 connections and 50 percent, total is 9 and perTenant 5; at 100 percent the 10 is clamped
// to 9, and a tiny percentage still gives 1.
std::shared_ptr<FairShare> FairShare::forPool(std::size_t maxConns, unsigned sharePercent, std::chrono::seconds wait) {
  const std::size_t total = maxConns > 1 ? maxConns - 1 : maxConns;
  const std::size_t perTenant = std::clamp<std::size_t>(maxConns * sharePercent / 100, 1, std::max<std::size_t>(total, 1));
  return std::shared_ptr<FairShare>(new FairShare(total, perTenant, wait));
}

FairShare::FairShare(std::size_t total, std::size_t perTenant, std::chrono::seconds wait)
    : total_(total), perTenant_(perTenant), wait_(wait) {}

// Clearing share_ makes a second release a no-op, so a place is given back once.
void FairShare::Permit::release() {
  if (share_) share_->leave(tenant_);
  share_.reset();
}

asio::awaitable<Result<FairShare::Permit>> FairShare::enter(std::string tenant) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) co_return fail(canceledError());
  const auto caller = co_await asio::this_coro::executor;
  auto waiter = takeOrQueue(tenant, caller);
  if (!waiter) co_return Permit(shared_from_this(), std::move(tenant));

  const auto asked = std::chrono::steady_clock::now();
  // A wait of zero or less leaves the timer at its maximum, meaning no time limit.
  asio::steady_timer timer(caller, asio::steady_timer::time_point::max());
  if (wait_.count() > 0) timer.expires_after(wait_);
  const auto woken = co_await (waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  const bool admitted = granted(waiter);  // a grant that races the timer is still taken
  shareWaits().observe(std::chrono::steady_clock::now() - asked);
  // wake() only follows a grant, so a receive that finished first without one was cancelled.
  if (!admitted) co_return fail(woken.index() == 0 ? canceledError() : acquireTimeoutError());
  co_return Permit(shared_from_this(), std::move(tenant));
}

bool FairShare::admits(const std::string& tenant) const {
  if (inUse_ >= total_) return false;
  const auto it = byTenant_.find(tenant);
  return it == byTenant_.end() || it->second < perTenant_;
}

void FairShare::take(const std::string& tenant) {
  ++inUse_;
  ++byTenant_[tenant];
}

std::shared_ptr<FairShare::Waiter> FairShare::takeOrQueue(const std::string& tenant, const asio::any_io_executor& caller) {
  const std::lock_guard lock(mutex_);
  // A newcomer may pass queued callers, which are held back by their own tenant's cap.
  if (admits(tenant)) {
    take(tenant);
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>(caller, tenant);
  waiters_.push_back(waiter);
  return waiter;
}

bool FairShare::granted(const std::shared_ptr<Waiter>& waiter) {
  const std::lock_guard lock(mutex_);
  if (waiter->granted) return true;
  std::erase(waiters_, waiter);  // cancelled or out of time before its turn came
  return false;
}

void FairShare::leave(const std::string& tenant) {
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard lock(mutex_);
    --inUse_;
    // Dropping zero counts keeps the map to tenants that hold permits.
    if (const auto it = byTenant_.find(tenant); it != byTenant_.end() && --it->second == 0) byTenant_.erase(it);
    // Oldest first, skipping tenants at their cap; one departure frees one place, so one waiter is
    // enough.
    const auto first = std::find_if(waiters_.begin(), waiters_.end(), [this](const auto& w) { return admits(w->tenant); });
    if (first != waiters_.end()) {
      next = std::move(*first);
      waiters_.erase(first);
      // Counted before the waiter resumes, so no newcomer can take the place in between.
      take(next->tenant);
      next->granted = true;
    }
  }
  if (next) next->wake();
}

}  // namespace kv::pg
