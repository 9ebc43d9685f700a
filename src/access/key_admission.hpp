#pragma once
// Per-key admission after authentication, before anything of the request is read or run: a
// key's rate (a token bucket of `burst` requests, refilled at `per_second`) and the requests it
// has under way at once, each from the key's own limits or else the defaults of the settings
// (KEY_RATE_LIMIT, KEY_MAX_CONCURRENCY). Counted per process: N instances admit up to N times a
// key's rate. Thread safety: admit and the tickets' release may run on any thread at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "access/api_key.hpp"

namespace kv::access {

class KeyAdmission : public std::enable_shared_from_this<KeyAdmission> {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeyAdmission(KeyLimits defaults) : defaults_(std::move(defaults)) {}

  // Holds the key's place among its requests under way; gives it back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<KeyAdmission> admission, std::string id) : admission_(std::move(admission)), id_(std::move(id)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<KeyAdmission> admission_;
    std::string id_;
  };

  // Why a request was refused, and after how many whole seconds (at least 1) to try again.
  struct Refusal {
    enum class Limit { rate, concurrency } limit;
    std::int64_t retryAfterSeconds = 1;
  };

  std::variant<Ticket, Refusal> admit(const AdminAPIKey& key, Clock::time_point now = Clock::now());

 private:
  struct State {
    double tokens = 0;
    Clock::time_point refilled;
    bool started = false;
    std::int64_t underWay = 0;
  };
  void leave(const std::string& id);

  const KeyLimits defaults_;
  std::mutex mutex_;
  std::unordered_map<std::string, State> keys_;  // by key id; a key issued later adds one
};

}  // namespace kv::access
