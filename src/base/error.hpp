#pragma once
// The one failure value of the service: a message, a kind for the failures that callers recognise
// by identity rather than by text, and for the database server's own failures its SQLSTATE.
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"

namespace kv {

enum class ErrorKind {
  plain,
  not_found,  // a key store found no key with the id
  no_rows,    // a single-row query returned no row
  cancelled,  // the request's cancellation or a deadline ended the wait
  connection, // libpq could not reach the database server, or the session broke off under it
  busy,       // a bounded resource stayed full: every pooled connection in use for the whole wait,
              // or the in-process model's queue; the same request may succeed later
  closed,     // the pool was closed (shutting down) before the statement could run
  database,   // the database server refused a statement; sqlState says why
  invalid,    // the caller's input was refused (a validation failure, not an outage)
};

struct Error {
  Error() = default;
  Error(std::string text, ErrorKind k = ErrorKind::plain, std::string state = {})
      : message(std::move(text)), kind(k), sqlState(std::move(state)) {}

  std::string message;
  ErrorKind kind = ErrorKind::plain;
  std::string sqlState;  // the five-character code of a database failure, else empty

  bool is(ErrorKind k) const { return kind == k; }
  bool hasSqlState(std::string_view code) const { return kind == ErrorKind::database && sqlState == code; }
};

// A value or, by default, the failure; validation gives its refusal instead (frame::Refusal).
template <class T = void, class E = Error>
using Result = expected<T, E>;

inline unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::plain) {
  return unexpected<Error>(Error{std::move(message), kind});
}
inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

}  // namespace kv
