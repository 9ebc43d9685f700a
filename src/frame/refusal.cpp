#include "frame/refusal.hpp"

namespace kv::frame {

void writeRefusal(http::Response& res, const Refusal& refusal) {
  switch (refusal.form) {
    case Refusal::Form::envelope: return writeError(res, refusal.status, refusal.code, refusal.message);
    case Refusal::Form::empty: return writeEmpty(res, refusal.status);
    case Refusal::Form::unanswered: return;
  }
}

}  // namespace kv::frame
