#pragma once
// The access log: one line per request when ACCESS_LOG is on, written through the process's
// logger (so it starts with the local date and time), e.g.
//
//   access request_id=4f0c... method=POST path=/kb/search status=200 bytes=812 duration_ms=3.412 key_id=6f1c...
//
// The path is the target's as sent (still percent-encoded) without the query, which may hold the
// admin key; a byte outside visible ASCII would be written as %XX, so that no line can be split or
// forged; key_id is the admitted
// API key's id (never its text), "-" when no key was admitted. A request whose client went away
// before the answer is noted with status 499, one whose handler failed with 500; bytes are the
// body's bytes sent.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kv::http {

struct AccessEntry {
  std::string_view requestId;
  std::string_view method;
  std::string_view target;  // as sent; the query is cut off here
  unsigned status = 0;
  std::size_t bytes = 0;
  std::chrono::nanoseconds duration{0};
  std::string_view keyId;  // empty: none
};

// The line without the logger's date and time.
std::string accessLine(const AccessEntry& entry);

}  // namespace kv::http
