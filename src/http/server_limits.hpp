#pragma once
// What one connection may take of the server. Built once at start-up and handed to
// Server::listen; nothing below reads the environment.
#include <chrono>
#include <cstddef>

namespace kv::http {

struct ServerLimits {
  // A header block beyond this is refused with 431.
  std::size_t headerBytes = 1 << 20;
  // The bytes that all connections together may hold for header blocks not yet complete; past
  // it connections whose header is incomplete are closed, the longest waiting first.
  std::size_t pendingHeaderBytes = 256 << 20;
  // Bytes a client may send ahead while its request is handled before the connection stops
  // reading (and so stops noticing a disconnect) until the handler is done.
  std::size_t readAheadBytes = 1 << 20;
  // A body beyond this is not read: the handler that asks for it is told it is too large (a
  // declared length before any byte is read, a chunked body once it passes the bound).
  std::size_t bodyBytes = 16 << 20;
  // The longest one body may take to arrive; then the request is answered 408 and the
  // connection closes.
  std::chrono::seconds bodyTime{300};
  // The longest a request header block may take, from the connection's start or from the first
  // byte of a next request; then the connection closes without an answer.
  std::chrono::seconds headerTime{30};
  // The longest a kept-alive connection may wait for the first byte of its next request.
  std::chrono::seconds idleTime{120};
  // Client connections open at once, across all loops. At the cap the one that has waited
  // longest for a header is closed to make room; a new connection is refused only when none waits.
  std::size_t connections = 1000;
};

}  // namespace kv::http
