#pragma once
// How a failed reranking is answered, never by the first stage's results instead: 503
// "rerank_busy" when the inference queue was full (the same search may pass later), else 503
// "rerank_unavailable" (the model cannot be fetched or loaded); the message says why in both.
#include <string_view>

#include "base/error.hpp"
#include "frame/envelope.hpp"

namespace kv::kb {

inline void writeRerankFailure(http::Response& res, const Error& e) {
  const std::string_view code = e.is(ErrorKind::busy) ? "rerank_busy" : "rerank_unavailable";
  frame::writeError(res, 503, code, "reranking failed: " + e.message);
}

}  // namespace kv::kb
