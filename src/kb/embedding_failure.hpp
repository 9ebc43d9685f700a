#pragma once
// How a failed embedding call is answered: 503 "embedding_busy" when the in-process model's queue
// was full (the same request may pass later), else 400 "embedding_failed"; the message is the
// provider's in both.
#include <string_view>

#include "base/error.hpp"
#include "frame/envelope.hpp"

namespace kv::kb {

struct EmbeddingFailure {
  unsigned status;
  std::string_view code;
};

inline EmbeddingFailure embeddingFailure(const Error& e) {
  if (e.is(ErrorKind::busy)) return {503, "embedding_busy"};
  return {400, "embedding_failed"};
}

inline void writeEmbeddingFailure(http::Response& res, const Error& e) {
  const auto failure = embeddingFailure(e);
  frame::writeError(res, failure.status, failure.code, e.message);
}

}  // namespace kv::kb
