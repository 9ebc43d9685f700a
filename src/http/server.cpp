#include "http/server.hpp"

#include <chrono>
#include <ctime>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.hpp"
#include "base/socket_text.hpp"
#include "http/path.hpp"
#include "http/request_parser.hpp"

namespace kv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;
// Bytes a client may send ahead while its request is handled before the connection stops
// reading (and so stops noticing a disconnect) until the handler is done.
constexpr std::size_t kMaxReadAhead = 1 << 20;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

const char* reasonPhrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: {
      const auto r = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
      return r.empty() ? "status code" : r.data();
    }
  }
}

// "Date" header value, computed once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {buf, len};
}

std::string serialize(const Response& res, bool http11, bool headRequest, bool close) {
  std::string out;
  out.reserve(160 + res.body.size());
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reasonPhrase(res.status);
  out += "\r\n";
  for (const auto& [k, v] : res.headers) out.append(k).append(": ").append(v).append("\r\n");
  if (close) out += "Connection: close\r\n";
  else if (!http11) out += "Connection: keep-alive\r\n";
  out.append("Date: ").append(httpDate()).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n\r\n");
  if (!headRequest) out += res.body;
  return out;
}

// An answer the connection gives itself when the request cannot be read, then closes.
std::string protocolError(unsigned status) {
  const std::string text = std::to_string(status) + " " + reasonPhrase(status);
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

// Splits the request target into path and query; false when it is not a usable target.
bool splitTarget(std::string_view target, const std::string& method, Request& req) {
  if (target == "*") {
    if (method != "OPTIONS") return false;
    req.path = "*";
    return true;
  }
  if (!target.starts_with('/')) {
    // Absolute form: scheme://authority/path?query
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    const std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  const std::size_t q = target.find('?');
  auto path = percentDecode(target.substr(0, q));
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  return true;
}

struct Outcome {
  std::exception_ptr fault;
};

// What needs no waiting is answered here, with no watch on the client: OPTIONS * (the server
// itself answers), redirects, the 404 and immediate routes. Returns the handler still to run.
const Handler* answerAtOnce(const Router& router, Request& req, Response& res, Outcome& out) {
  if (req.path == "*") {
    res.status = 200;
    return nullptr;
  }
  try {
    return router.answerAtOnce(req, res);
  } catch (...) {
    out.fault = std::current_exception();
    return nullptr;
  }
}

asio::awaitable<void> runHandler(const Handler& handler, Request& req, Response& res, Outcome& out) {
  // Cancellation reaches the handler as error values from its waits, never as exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await handler(req, res);
  } catch (...) {
    out.fault = std::current_exception();
  }
}

// Completes when the client goes away (end of stream or a read error), which it notes in
// `ended`; keeps what it reads.
asio::awaitable<void> watchPeer(tcp::socket& socket, beast::flat_buffer& buffer, bool& ended) {
  for (;;) {
    if (buffer.size() >= kMaxReadAhead) {
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(tuple);
      co_return;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(64 * 1024), tuple);
    buffer.commit(n);
    if (ec) {
      if (ec != asio::error::operation_aborted) ended = true;
      co_return;
    }
  }
}

asio::awaitable<void> serve(tcp::socket& socket, const Router& router) {
  beast::flat_buffer buffer;
  // The client has ended its side. Its end of stream has been read, and the reactor would not
  // report it again: a further read would wait for ever, so the connection closes instead.
  bool peerEnded = false;
  for (;;) {
    Request req;
    RequestParser parser(req);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await beast::http::async_read_header(socket, buffer, parser, tuple);
    if (hec) {
      if (hec == beast::http::error::header_limit) {
        co_await asio::async_write(socket, asio::buffer(protocolError(431)), tuple);
      } else if (hec != beast::http::error::end_of_stream && hec != asio::error::eof &&
                 hec != beast::http::error::partial_message && hec != asio::error::connection_reset &&
                 hec != asio::error::operation_aborted) {
        co_await asio::async_write(socket, asio::buffer(protocolError(400)), tuple);
      }
      break;
    }
    if (req.version >= 11 && req.header("Expect") == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), tuple);
      if (wec) break;
    }
    auto [bec, bn] = co_await beast::http::async_read(socket, buffer, parser, tuple);
    if (bec) {
      if (bec != beast::http::error::partial_message && bec != asio::error::eof &&
          bec != asio::error::connection_reset) {
        co_await asio::async_write(socket, asio::buffer(protocolError(400)), tuple);
      }
      break;
    }
    if (!splitTarget(req.target, req.method, req)) {
      co_await asio::async_write(socket, asio::buffer(protocolError(400)), tuple);
      break;
    }
    const bool keepAlive = parser.keep_alive();

    Response res;
    Outcome outcome;
    bool clientLeft = false;
    const Handler* handler = answerAtOnce(router, req, res, outcome);
    if (handler) {
      const auto first = co_await (runHandler(*handler, req, res, outcome) || watchPeer(socket, buffer, peerEnded));
      clientLeft = first.index() == 1;
    }
    if (outcome.fault) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(outcome.fault);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      boost::system::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      logLine("http: fault serving " + (pec ? std::string("client") : endpointText(peer)) + ": " + what);
      break;
    }
    if (clientLeft) break;  // the client went away; its request was cancelled

    const bool http11 = req.version >= 11;
    const std::string bytes = serialize(res, http11, req.method == "HEAD", !keepAlive);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(bytes), tuple);
    if (wec) {
      if (res.onSendFailure) {
        boost::system::error_code e1, e2;
        const auto local = socket.local_endpoint(e1);
        const auto remote = socket.remote_endpoint(e2);
        res.onSendFailure("write tcp " + (e1 ? std::string("?") : endpointText(local)) + "->" +
                          (e2 ? std::string("?") : endpointText(remote)) + ": write: " + lowerFirst(wec.message()));
      }
      break;
    }
    if (!keepAlive || peerEnded) break;
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    co_await serve(socket, *router);
  } catch (const std::exception& e) {
    // A fault below the handlers (the parser, memory): only this connection is lost.
    logLine(std::string("http: connection dropped: ") + e.what());
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

Server::Server(std::vector<asio::any_io_executor> loops, tcp::acceptor acceptor, std::shared_ptr<const Router> router)
    : loops_(std::move(loops)), acceptor_(std::move(acceptor)), router_(std::move(router)) {}

Result<std::unique_ptr<Server>> Server::listen(std::vector<asio::any_io_executor> loops, std::string_view port,
                                               std::shared_ptr<const Router> router) {
  const std::string address = ":" + std::string(port);
  unsigned long number = 0;
  const bool numeric = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) number = std::stoul(std::string(port));
  if (!numeric) return fail("listen tcp: address tcp/" + std::string(port) + ": unknown port");
  if (number > 65535) return fail("listen tcp: address " + std::string(port) + ": invalid port");

  tcp::acceptor acceptor(loops.front());
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(number));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("listen tcp " + address + ": socket: " + lowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + address + ": bind: " + lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": listen: " + lowerFirst(ec.message()));
  return std::unique_ptr<Server>(new Server(std::move(loops), std::move(acceptor), std::move(router)));
}

unsigned short Server::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Server::start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached); }

asio::awaitable<void> Server::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (std::size_t next = 0;; next = (next + 1) % loops_.size()) {
    auto [ec, socket] = co_await acceptor_.async_accept(loops_[next], tuple);
    if (ec) {
      // Out of descriptors and the like: wait a little, longer each time, instead of spinning.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer pause(acceptor_.get_executor(), backoff);
      co_await pause.async_wait(tuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), router_), asio::detached);
  }
}

}  // namespace kv::http
