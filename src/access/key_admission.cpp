/*
 * Decides per key whether a request may start, from a token bucket and a count of requests under
 * way, both held in one map under one mutex. admit takes a token and a place; the Ticket gives the
 * place back through leave, while tokens return only with time.
 */
#include "access/key_admission.hpp"

#include <algorithm>
#include <cmath>

namespace kv::access {

KeyAdmission::Ticket::~Ticket() {
  if (admission_) admission_->leave(id_);
}

std::variant<KeyAdmission::Ticket, KeyAdmission::Refusal> KeyAdmission::admit(const AdminAPIKey& key, Clock::time_point now) {
  const std::optional<RateLimit> rate = key.rateLimit ? key.rateLimit : defaults_.rate;
  const std::optional<std::int64_t> most = key.maxConcurrency ? key.maxConcurrency : defaults_.maxConcurrency;
  if (!rate && !most) return Ticket();  // nothing to count
  const std::lock_guard lock(mutex_);
  State& state = keys_[key.id];
  // Checked before the rate, so a request refused here costs no token.
  if (most && state.underWay >= *most) return Refusal{Refusal::Limit::concurrency, 1};
  if (rate) {
    const auto burst = static_cast<double>(rate->burst);
    if (!state.started) {
      state.tokens = burst;
      state.refilled = now;
      state.started = true;
    }
    const double elapsed = std::chrono::duration<double>(now - state.refilled).count();
    // At 5 per second and burst 10, 2 tokens and 0.4 s make 4; a long pause stops at 10.
    state.tokens = std::min(burst, state.tokens + elapsed * static_cast<double>(rate->perSecond));
    state.refilled = now;
    if (state.tokens < 1) {
      const double wait = (1 - state.tokens) / static_cast<double>(rate->perSecond);
      return Refusal{Refusal::Limit::rate, std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)))};
    }
    state.tokens -= 1;
  }
  ++state.underWay;
  return Ticket(shared_from_this(), key.id);
}

void KeyAdmission::leave(const std::string& id) {
  const std::lock_guard lock(mutex_);
  if (auto it = keys_.find(id); it != keys_.end()) --it->second.underWay;
}

}  // namespace kv::access
