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
inline Error closedPoolError() { return {"closed pool"}; }

// Whether the failure is the server's with this SQLSTATE code (the "(SQLSTATE code)" that ends
// a statement's failure).
inline bool hasSqlState(const Error& e, std::string_view code) {
  const std::string suffix = "(SQLSTATE " + std::string(code) + ")";
  return e.message.ends_with(suffix);
}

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
