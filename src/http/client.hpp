#pragma once
// The outbound HTTP client: one POST over plain HTTP or HTTPS, no redirects, no proxy. Connections
// are kept open between calls, per event loop and origin (connection_cache.hpp); a kept one that
// the server closed before any byte of its answer came is replaced once by a new connection.
//
// Failures come back as values, never exceptions. Their texts:
//   - an unparsable URL: `parse "URL": invalid URL: <parser's reason>`;
//   - no response: `Post "URL": <cause>`, the URL with any password shown as "***", e.g.
//     "dial tcp 127.0.0.1:9: connect: connection refused", "dial tcp: lookup h: no such host",
//     "unsupported protocol scheme \"ftp\"", "tls: failed to verify certificate: ...",
//     "context deadline exceeded (Client.Timeout exceeded while awaiting headers)" and
//     "context canceled";
//   - a response whose body cannot be read to its end: the reading error alone, e.g.
//     "unexpected EOF" or
//     "context deadline exceeded (Client.Timeout or context cancellation while reading body)".
// Deadline and cancellation failures carry ErrorKind::cancelled.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kv::http {

struct ClientResponse {
  unsigned status = 0;
  std::string body;  // read to its end for a 2xx status; left unread (empty) for any other
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends body with the given headers (Host, User-Agent and Content-Length are added) and waits for
// the answer. One deadline, timeout, covers connecting, sending, waiting and reading the body.
// Cancellation: the calling coroutine's cancellation state is honoured at every step; a
// cancellation abandons the call at once and closes the socket. The socket is closed before the
// call returns on every path but one: a whole 2xx answer that lets the connection stay open, which
// is kept for the next call. TLS verifies the peer's certificate chain against the system trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured, read at every call) and the host name, and
// sends SNI for names (a kept TLS connection was verified when it was opened). Any number of calls
// may run at once (each uses a connection of its own); the calling coroutine's executor must be a
// strand or single-threaded.
boost::asio::awaitable<Result<ClientResponse>> post(std::string url, std::string body,
                                                    HeaderList headers,
                                                    std::chrono::milliseconds timeout);

// The URL with the password of its user information, if any, replaced by "***".
std::string redactPassword(std::string_view url);

}  // namespace kv::http
