#pragma once
// The one failure value of the service: a message, and a kind for the few failures that callers
// recognise by identity rather than by text.
#include <string>
#include <utility>

#include "base/expected.hpp"

namespace kv {

enum class ErrorKind {
  plain,
  not_found,  // a key store found no key with the id
  no_rows,    // a single-row query returned no row
  cancelled,  // the request's cancellation or a deadline ended the wait
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::plain;

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T = void>
using Result = expected<T, Error>;

inline unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::plain) {
  return unexpected<Error>(Error{std::move(message), kind});
}
inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

}  // namespace kv
