#pragma once
// A fair share of one pool for its tenants (the API keys): each holds at most `perTenant` of the
// pool's connections at once, all of them together at most `total`, which is the pool less the
// connections kept for the statements that do not pass here (key authentication and the admin
// routes), so that a pile-up of one key's searches can neither starve the other keys nor turn an
// admin listing into a timeout. A statement beyond its tenant's share waits for its tenant's own
// turn: a permit that comes free goes to the first waiting statement whose tenant is below its
// share, so the other tenants' statements go first. The wait is bounded as the pool's is (then
// the pool's "timeout waiting for a database connection") and honours the caller's cancellation.
//
// Thread safety: every operation may be called from any thread at once; the state is guarded by
// one mutex held only to move a count or a pointer.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kv::pg {

class FairShare : public std::enable_shared_from_this<FairShare> {
 public:
  // The share of one tenant of a pool of maxConns connections with `sharePercent` per tenant:
  // total is maxConns less one reserved connection (none for a pool of one), perTenant
  // sharePercent of maxConns, at least 1 and at most total.
  static std::shared_ptr<FairShare> forPool(std::size_t maxConns, unsigned sharePercent, std::chrono::seconds wait);

  // Held while a statement (or a transaction) of the tenant uses the pool; gives its place back
  // when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<FairShare> share, std::string tenant) : share_(std::move(share)), tenant_(std::move(tenant)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        share_ = std::move(other.share_);
        tenant_ = std::move(other.tenant_);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    void release();
    std::shared_ptr<FairShare> share_;
    std::string tenant_;
  };

  boost::asio::awaitable<Result<Permit>> enter(std::string tenant);

  std::size_t total() const { return total_; }
  std::size_t perTenant() const { return perTenant_; }

 private:
  struct Waiter;
  FairShare(std::size_t total, std::size_t perTenant, std::chrono::seconds wait);

  // These take the lock.
  std::shared_ptr<Waiter> takeOrQueue(const std::string& tenant, const boost::asio::any_io_executor& caller);
  bool granted(const std::shared_ptr<Waiter>& waiter);
  void leave(const std::string& tenant);
  // Under the lock: whether the tenant may take one more, and taking it.
  bool admits(const std::string& tenant) const;
  void take(const std::string& tenant);

  const std::size_t total_;
  const std::size_t perTenant_;
  const std::chrono::seconds wait_;

  std::mutex mutex_;
  std::size_t inUse_ = 0;
  std::unordered_map<std::string, std::size_t> byTenant_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kv::pg
