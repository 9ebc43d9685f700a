#pragma once
// The failures that the pool itself reports, and libpq's messages turned into failures.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::pg {

// The request's cancellation ended the wait.
inline Error canceledError() { return {"context canceled", ErrorKind::cancelled}; }
// A deadline set by the caller ended the wait (see deadline.hpp).
inline Error deadlineError() { return {"context deadline exceeded", ErrorKind::cancelled}; }
inline Error noRowsError() { return {"no rows in result set", ErrorKind::no_rows}; }
inline Error closedPoolError() { return {"closed pool", ErrorKind::closed}; }
inline Error acquireTimeoutError() { return {"timeout waiting for a database connection", ErrorKind::busy}; }

// Whether the failure says that the server could not be reached or ended the session, so that
// the same statement could succeed on another server: libpq's own failures of that kind
// (ErrorKind::connection: connecting, a broken socket, a connect time-out), class 08 (connection
// exception), and the server shutting down, crashed or still starting (57P01, 57P02, 57P03). Not
// a cancellation, not "no rows", not a statement the server refused, not a failure of the
// service's own before anything was sent (a parameter refused, a closed or busy pool).
inline bool isConnectionFailure(const Error& e) {
  if (e.is(ErrorKind::connection)) return true;
  if (!e.is(ErrorKind::database)) return false;
  const std::string_view code = e.sqlState;
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

// A standby cancelled the statement because replaying the primary's changes conflicted with it.
inline bool isRecoveryConflict(const Error& e) { return e.hasSqlState("40001"); }

// libpq's text on one line: its lines (a connection failure often has a hint on a second one)
// trimmed and joined with single spaces, so that every failure fits one log line.
inline Error libpqError(const char* message) {
  std::string_view text = message != nullptr && *message != '\0' ? message : "unknown libpq failure";
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(line);
  }
  return {out.empty() ? std::string("unknown libpq failure") : out};
}

}  // namespace kv::pg
