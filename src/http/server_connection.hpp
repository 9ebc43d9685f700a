#pragma once
// One client connection: requests are read and answered one after another until either side
// ends the connection. Each request goes through the same steps, in this order:
//
//   1. read the header block (at most ServerLimits::headerBytes; beyond it 431); while it is
//      incomplete its bytes count in the server's header budget, past which the connection may
//      be shed (connection_set.hpp)
//   2. split the target into path and query
//   3. answer what needs no waiting, or run the handler while watching for the client leaving;
//      the body is read only when the handler asks for it (Request::readBody): then a client
//      that sent "Expect: 100-continue" (in any letter case) gets its "100 Continue", a body
//      beyond ServerLimits::bodyBytes is not read, and one slower than ServerLimits::bodyTime is
//      answered 408
//   4. log a handler's fault (the connection then closes without an answer)
//   5. write the answer, with the request's X-Request-Id; the connection closes after it when
//      the body was left unread
//
// From the header block to the answer the request is traced (request_trace.hpp): counted in flight,
// then under its route and in the access log, once. A request that cannot be read is refused with
// a plain-text 400 (431 for the header block, 501 for a transfer coding other than chunked),
// traced as well (under "unmatched" when it was refused before routing), and the connection
// closes; a client that simply goes away gets nothing. Once drained (connection_set.hpp) a
// connection that waits for a next request with nothing received closes at once, and one with a
// request under way answers it with "Connection: close" and then closes.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_set.hpp"
#include "http/request_trace.hpp"
#include "http/router.hpp"
#include "http/server_limits.hpp"

namespace kv::http {

// Serves the connection until it ends, then shuts down and closes the socket; it belongs to
// `connections` (of its own event loop) meanwhile. A fault below the handlers (the parser, memory)
// loses only this connection and is logged.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Router> router, ServerLimits limits,
                                             ConnectionSet& connections, AccessLog accessLog);

}  // namespace kv::http
