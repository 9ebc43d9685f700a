#include "http/server_connection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.hpp"
#include "base/exception_text.hpp"
#include "base/log.hpp"
#include "base/socket_text.hpp"
#include "http/deadline_reads.hpp"
#include "http/exchange.hpp"
#include "http/memory_return.hpp"
#include "http/path.hpp"
#include "http/request_parser.hpp"
#include "http/response_bytes.hpp"
#include "http/server_metrics.hpp"

namespace kv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Room a kept-alive connection's read buffer may keep between requests: above one read's worth
// (the watch on the client reads 64 KiB at a time).
constexpr std::size_t kKeptBufferBytes = 128 * 1024;

// Where in the request a read failed.
enum class ReadPhase { header, body };

// The status a connection refuses an unreadable request with, or none when the client has only
// gone away (it then closes without a word).
std::optional<unsigned> refusalFor(const error_code& ec, ReadPhase phase) {
  using http_error = beast::http::error;
  if (phase == ReadPhase::header) {
    if (ec == http_error::header_limit) return 431;
    if (ec == http_error::end_of_stream || ec == asio::error::eof || ec == http_error::partial_message ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return std::nullopt;
    }
    return 400;
  }
  if (ec == http_error::partial_message || ec == asio::error::eof || ec == asio::error::connection_reset) {
    return std::nullopt;
  }
  return 400;
}

// Splits the request target into path and query; false when it is not a usable target.
bool splitTarget(std::string_view target, const std::string& method, Request& req) {
  if (target == "*") {
    if (method != "OPTIONS") return false;
    req.rawPath = req.path = "*";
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
  req.rawPath = std::string(target.substr(0, q));
  auto path = percentDecode(req.rawPath);
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  return true;
}

// How handling a request ended: answered, with a fault (an exception out of the handler), or
// cut short because the client went away.
struct Outcome {
  std::exception_ptr fault;
  bool clientLeft = false;
};

// Whether the client asked to be told before it sends its body (the token in any letter case).
bool expectsContinue(const Request& req) {
  const auto expect = req.header("Expect");
  return req.version >= 11 && expect && equalsIgnoringAsciiCase(trimHttpSpace(*expect), "100-continue");
}

asio::awaitable<void> runHandler(const Handler& handler, Request& req, Response& res, std::exception_ptr& fault) {
  // Cancellation reaches the handler as error values from its waits, never as exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await handler(req, res);
  } catch (...) {
    fault = std::current_exception();
  }
}

class Connection final : public Drainable {
 public:
  Connection(tcp::socket& socket, const Router& router, const ServerLimits& limits, ConnectionSet& set,
             AccessLog accessLog)
      : socket_(socket), router_(router), limits_(limits), set_(set), accessLog_(accessLog),
        watchdog_(socket.get_executor()), bodySettled_(socket.get_executor()) {
    ServerMetrics::get().connections.add(1);
    set_.add(*this);
  }
  ~Connection() override {
    // However the connection ends, the room its buffer took counts toward the burst that gives
    // memory back: a header block abandoned or refused part-way holds as much as a large request
    // (1,500 clients that left 1 MiB headers each kept 1.6 GB resident until a large request came).
    noteRequest(buffer_.capacity());
    set_.stopWaiting(waitPlace_);
    set_.remove(*this);
    ServerMetrics::get().connections.sub(1);
  }

  asio::awaitable<void> run();
  // Runs beside run() for the connection's life: ends a step whose deadline has passed by
  // cancelling what waits on the socket (and the step's reads that begin later fail, see
  // DeadlineReads). Ends when cancelled.
  asio::awaitable<void> watchDeadlines();
  void drain() override;
  void evict() override;

 private:
  // The step that waits on the socket from now on must end within `limit`; the step's
  // completion asks lapsed() and learns whether it was cut short by the deadline.
  void startDeadline(std::chrono::seconds limit);
  bool lapsed();
  // The header block read (refusal empty), or not: refused with this status, or the client gone.
  struct HeaderRead {
    bool read = false;
    std::optional<unsigned> refusal;
  };
  asio::awaitable<HeaderRead> readHeader(RequestParser& parser, bool first);
  asio::awaitable<error_code> receiveHeader(RequestParser& parser);
  error_code parseBufferedHeader(RequestParser& parser);
  asio::awaitable<bool> awaitNextRequest();
  asio::awaitable<BodyRead> readBody(RequestParser& parser, const Request& req);
  asio::awaitable<BodyRead> receiveBody(RequestParser& parser, const Request& req);
  void settleBody();
  void passOverBufferedBody(RequestParser& parser);
  asio::awaitable<void> lingerOverUnreadBody();
  const Handler* answerAtOnce(Request& req, Response& res, Outcome& outcome);
  asio::awaitable<bool> runWatched(const Handler& handler, Request& req, Response& res, Outcome& outcome);
  asio::awaitable<void> watchPeer();
  void logFault(const std::exception_ptr& fault);
  asio::awaitable<bool> writeAnswer(const Request& req, Response& res, bool keepAlive);
  // Writes the plain-text refusal; gives the bytes of its body.
  asio::awaitable<std::size_t> refuse(unsigned status);

  tcp::socket& socket_;
  const Router& router_;
  const ServerLimits& limits_;
  ConnectionSet& set_;
  const AccessLog accessLog_;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed, kept from one request to the next
  // While waiting for a header block: its parser, which tells whether anything has come.
  const RequestParser* waitingFor_ = nullptr;
  ConnectionSet::WaitPlace waitPlace_;  // in the set's queue of those waiting for a header
  bool shed_ = false;                   // evicted by the set: the connection ends
  Exchange exchange_;  // the decisions of the request loop (exchange.hpp)
  // The deadline of the step under way (none: the time point's maximum), kept apart from the
  // timer: setting it per step costs no system call, where re-arming a timer that is its loop's
  // earliest costs one (timerfd_settime). The timer looks at it when it fires.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool deadlinePassed_ = false;
  asio::steady_timer watchdog_;
  DeadlineReads stepReads_{socket_, deadlinePassed_};  // what the header and body reads read from
  // While the exchange's body is open, the watch on the client waits on this timer, which
  // settleBody cancels: the wake-up of that wait, nothing more.
  asio::steady_timer bodySettled_;
};

asio::awaitable<void> Connection::run() {
  for (bool first = true;; first = false) {
    Request req;
    RequestParser parser(req);
    const HeaderRead header = co_await readHeader(parser, first);
    if (!header.read && !header.refusal) co_return;
    RequestTrace trace(req, accessLog_);
    if (header.refusal) co_return trace.finish(req, *header.refusal, co_await refuse(*header.refusal));
    if (!splitTarget(req.target, req.method, req)) co_return trace.finish(req, 400, co_await refuse(400));
    exchange_.begin(!parser.is_done());
    bodySettled_.expires_at(asio::steady_timer::time_point::max());
    // The reader lives no longer than this request; its connection and parser outlive it.
    req.bodyReader = [this, &parser, &req] { return readBody(parser, req); };

    Response res;
    Outcome outcome;
    const Handler* handler = answerAtOnce(req, res, outcome);
    if (handler) {
      const bool finished = co_await runWatched(*handler, req, res, outcome);
      outcome.clientLeft = !finished;
    }
    noteRequest(std::max({req.body.size(), res.body.size(), buffer_.capacity()}));
    if (outcome.fault) {
      trace.finish(req, 500, 0);
      co_return logFault(outcome.fault);
    }
    if (const auto broken = exchange_.broken()) {
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      std::size_t sent = 0;
      if (broken->refusal) sent = co_await refuse(*broken->refusal);
      co_return trace.finish(req, broken->traced(), sent);
    }
    if (outcome.clientLeft) {  // its request was cancelled; there is no one to answer
      trace.finish(req, 499, 0);
      co_return;
    }

    // An unread body that has not arrived whole stays on the wire: the connection cannot find the
    // next request after it, so it closes.
    passOverBufferedBody(parser);
    const bool keepAlive = parser.keep_alive() && parser.is_done();
    res.setHeader("X-Request-Id", req.id);
    const bool written = co_await writeAnswer(req, res, exchange_.keepsAlive(keepAlive));
    trace.finish(req, res.status, req.method == "HEAD" ? 0 : res.body.size());
    if (written && !parser.is_done()) co_return co_await lingerOverUnreadBody();
    if (!exchange_.continues(written, keepAlive)) co_return;
    // A long header block or bytes read ahead grew the buffer: a connection that stays open
    // keeps only what it holds, not its largest request's room.
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
  }
}

// Only a connection that has received nothing of a next request closes at once: bytes already on
// their way are a request to answer.
void Connection::drain() {
  exchange_.drain();
  error_code ec;
  if (waitingFor_ && !waitingFor_->got_some() && buffer_.size() == 0 && socket_.available(ec) == 0 && !ec) {
    socket_.cancel(ec);
  }
}

// A full server, or one past its header budget, closes this connection: whatever it waits on
// fails at once, and a read it has yet to begin is not begun.
void Connection::evict() {
  shed_ = true;
  error_code ec;
  socket_.cancel(ec);
}

void Connection::startDeadline(std::chrono::seconds limit) {
  deadline_ = std::chrono::steady_clock::now() + limit;
  deadlinePassed_ = false;
}

bool Connection::lapsed() {
  deadline_ = std::chrono::steady_clock::time_point::max();
  return std::exchange(deadlinePassed_, false);
}

// The timer is never set further ahead than the shortest limit, so that a deadline started
// later is never earlier than the timer: it needs no re-arming, and the timer fires at most once
// per shortest limit to look at the deadline, seeing it passed within the timer's precision.
asio::awaitable<void> Connection::watchDeadlines() {
  const auto shortest = std::min({limits_.headerTime, limits_.idleTime, limits_.bodyTime});
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline_ <= now) {
      deadlinePassed_ = true;
      deadline_ = std::chrono::steady_clock::time_point::max();
      error_code ignored;
      socket_.cancel(ignored);
    }
    watchdog_.expires_at(std::min(deadline_, now + shortest));
    const auto [ec] = co_await watchdog_.async_wait(tuple);
    if (ec) co_return;
  }
}

// Step 1: the request line and the header fields, within headerTime from the connection's start
// or from the first byte of a next request; the body stays unread. A header that does not come
// in time closes the connection without an answer: a client that sends nothing may not read either.
asio::awaitable<Connection::HeaderRead> Connection::readHeader(RequestParser& parser, bool first) {
  parser.header_limit(limits_.headerBytes);
  parser.body_limit(boost::none);
  waitingFor_ = &parser;
  set_.startWaiting(*this, waitPlace_);
  bool started = true;
  if (!first && buffer_.size() == 0) started = co_await awaitNextRequest();
  // Stays unset when the header did not come in time (or the idle wait ended the connection).
  std::optional<error_code> read;
  if (started && !shed_) {
    startDeadline(limits_.headerTime);
    error_code ec = co_await receiveHeader(parser);
    if (!lapsed() || !ec) read = ec;
    if (shed_) read.reset();
  }
  set_.stopWaiting(waitPlace_);
  waitingFor_ = nullptr;
  if (!read) co_return HeaderRead{};
  const error_code ec = *read;
  if (!ec) co_return HeaderRead{true, std::nullopt};
  co_return HeaderRead{false, parser.unknownCoding() ? std::optional<unsigned>(501) : refusalFor(ec, ReadPhase::header)};
}

// Parses what the buffer holds and reads more until the header block is whole or fails. Before
// each read the buffer's room, grown for it, is held against the server's header budget once
// the block has begun; past the budget this connection may be the one shed, and then it reads
// no more.
asio::awaitable<error_code> Connection::receiveHeader(RequestParser& parser) {
  for (;;) {
    error_code ec = parseBufferedHeader(parser);
    if (ec != beast::http::error::need_more) co_return ec;
    const auto room = buffer_.prepare(beast::read_size(buffer_, 64 * 1024));
    set_.holdHeader(waitPlace_, buffer_.size() > 0 ? buffer_.capacity() : 0);
    if (shed_) co_return asio::error::operation_aborted;
    const auto [readError, n] = co_await stepReads_.async_read_some(room, tuple);
    buffer_.commit(n);
    if (readError) co_return readError;
  }
}

// A header block that has arrived whole (the usual case once the first bytes are in) is parsed
// where it lies, with no further turn of the event loop. need_more when the buffer does not hold
// it whole.
error_code Connection::parseBufferedHeader(RequestParser& parser) {
  error_code ec = beast::http::error::need_more;
  while (buffer_.size() > 0 && !parser.is_header_done()) {
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_header_done()) ec = beast::http::error::need_more;
  return ec;
}

// A kept-alive connection waits at most idleTime for the first bytes of its next request, which
// it reads into the buffer. A read rather than a wait for readiness: finding the socket empty, it
// waits without re-arming the descriptor in epoll (a wait would, one system call more), and the
// bytes are read where epoll reports them. False when none come, the client leaves or the read is
// cancelled.
asio::awaitable<bool> Connection::awaitNextRequest() {
  startDeadline(limits_.idleTime);
  const auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)), tuple);
  buffer_.commit(n);
  lapsed();  // a deadline that passed has cancelled the read
  co_return !ec;
}

// Within step 3, when the handler asks: the body, at most bodyBytes of it within bodyTime.
asio::awaitable<BodyRead> Connection::readBody(RequestParser& parser, const Request& req) {
  const BodyRead outcome = co_await receiveBody(parser, req);
  settleBody();
  co_return outcome;
}

asio::awaitable<BodyRead> Connection::receiveBody(RequestParser& parser, const Request& req) {
  if (parser.is_done()) co_return BodyRead::complete;
  // Refused before a byte of it is asked for or read.
  const std::size_t bound = req.bodyLimit ? req.bodyLimit : limits_.bodyBytes;
  const auto declared = parser.content_length();
  if (declared && *declared > bound) co_return BodyRead::tooLarge;
  if (expectsContinue(req)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), tuple);
    if (wec) {
      exchange_.bodyBroke(std::nullopt);
      co_return BodyRead::failed;
    }
  }
  parser.body_limit(bound);
  startDeadline(limits_.bodyTime);
  const auto [ec, n] = co_await beast::http::async_read(stepReads_, buffer_, parser, tuple);
  if (!ec) {
    lapsed();
    co_return BodyRead::complete;
  }
  if (lapsed()) {
    exchange_.bodyBroke(408);
    co_return BodyRead::failed;
  }
  if (ec == beast::http::error::body_limit) co_return BodyRead::tooLarge;  // a chunked body past the bound
  exchange_.bodyBroke(refusalFor(ec, ReadPhase::body));
  co_return BodyRead::failed;
}

// The client may still be sending the body it was answered without: closing now would reset
// the connection and could destroy the answer before the client reads it. So the sending side
// is shut and what arrives is discarded, for a short while, as much as the read-ahead bound.
asio::awaitable<void> Connection::lingerOverUnreadBody() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket_.get_executor(), std::chrono::seconds(2));
  const auto discard = [](tcp::socket& socket, std::size_t most) -> asio::awaitable<void> {
    char sink[16 * 1024];
    for (std::size_t total = 0; total < most;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
      if (ec) co_return;
      total += n;
    }
  };
  co_await (discard(socket_, 4 * limits_.readAheadBytes) || deadline.async_wait(tuple));
}

// A body the handler did not ask for that is already in the buffer whole (a small one sent with
// its header) is passed over without a read, so that the next request on the connection can be
// served.
void Connection::passOverBufferedBody(RequestParser& parser) {
  // A declared length beyond what has arrived cannot be whole; the parser would reserve it all.
  const auto declared = parser.content_length();
  if (parser.is_done() || (declared && *declared > buffer_.size())) return;
  parser.body_limit(limits_.bodyBytes);
  error_code ec;
  while (!parser.is_done() && buffer_.size() > 0) {
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec || used == 0) return;
  }
}

// The socket is the watch's again.
void Connection::settleBody() {
  exchange_.bodySettled();
  bodySettled_.cancel();
}

// Step 3: what needs no waiting is answered here, with no watch on the client: OPTIONS * (the
// server itself answers), redirects, the 404 and immediate routes. Returns the handler still to
// run.
const Handler* Connection::answerAtOnce(Request& req, Response& res, Outcome& outcome) {
  if (req.path == "*") {
    res.status = 200;
    return nullptr;
  }
  try {
    return router_.answerAtOnce(req, res);
  } catch (...) {
    outcome.fault = std::current_exception();
    return nullptr;
  }
}

// A handler that waits runs against a read on the socket: the client leaving cancels it. True
// when the handler finished first.
asio::awaitable<bool> Connection::runWatched(const Handler& handler, Request& req, Response& res, Outcome& outcome) {
  const auto first = co_await (runHandler(handler, req, res, outcome.fault) || watchPeer());
  co_return first.index() == 0;
}

// Completes when the client goes away (end of stream or a read error), which it tells the
// exchange; keeps what it reads for the next request.
asio::awaitable<void> Connection::watchPeer() {
  if (exchange_.bodyOpen()) {
    co_await bodySettled_.async_wait(tuple);
    // Still open: the handler finished first and this watch is cancelled. Broken: the
    // connection answers for itself and closes, so there is nothing more to watch.
    if (!exchange_.watchMayRead()) co_return;
  }
  for (;;) {
    if (buffer_.size() >= limits_.readAheadBytes) {
      asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(tuple);
      co_return;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(64 * 1024), tuple);
    buffer_.commit(n);
    if (ec) {
      // Its end of stream has been read, and the reactor would not report it again: a further
      // read would wait for ever, so the connection closes after the answer instead.
      if (ec != asio::error::operation_aborted) exchange_.peerEnded();
      co_return;
    }
  }
}

// Step 4.
void Connection::logFault(const std::exception_ptr& fault) {
  error_code ec;
  const auto peer = socket_.remote_endpoint(ec);
  logLine("http: fault serving " + (ec ? std::string("client") : endpointText(peer)) + ": " + exceptionText(fault, "unknown exception"));
}

// Step 5: a failure to send is told to the layer that wrote the body, in the words of the
// socket's error.
asio::awaitable<bool> Connection::writeAnswer(const Request& req, Response& res, bool keepAlive) {
  const std::string bytes = serializeResponse(res, req.version >= 11, req.method == "HEAD", !keepAlive);
  // An answer usually fits in the socket's send buffer: sent at once, it takes one system call
  // and no further turn of the event loop. What does not fit goes out asynchronously.
  error_code ec;
  std::size_t sent = socket_.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block) ec = {};
  if (!ec && sent < bytes.size()) {
    auto [rest, n] = co_await asio::async_write(socket_, asio::buffer(bytes) + sent, tuple);
    ec = rest;
  }
  if (!ec) co_return true;
  if (res.onSendFailure) {
    error_code e1, e2;
    const auto local = socket_.local_endpoint(e1);
    const auto remote = socket_.remote_endpoint(e2);
    res.onSendFailure("write tcp " + (e1 ? std::string("?") : endpointText(local)) + "->" +
                      (e2 ? std::string("?") : endpointText(remote)) + ": write: " + lowerFirst(ec.message()));
  }
  co_return false;
}

asio::awaitable<std::size_t> Connection::refuse(unsigned status) {
  const std::string answer = protocolErrorResponse(status);
  co_await asio::async_write(socket_, asio::buffer(answer), tuple);
  co_return protocolErrorText(status).size();
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router, ServerLimits limits,
                                      ConnectionSet& connections, AccessLog accessLog) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // a send that would wait returns instead (writeAnswer)
  try {
    Connection connection(socket, *router, limits, connections, accessLog);
    // Whichever ends first ends the other; a fault of run() is rethrown once both are over.
    const auto executor = socket.get_executor();
    const auto [order, served, watched] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, connection.run(), asio::deferred),
            asio::co_spawn(executor, connection.watchDeadlines(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (served) std::rethrow_exception(served);
  } catch (const std::exception& e) {
    // A fault below the handlers (the parser, memory): only this connection is lost.
    logLine(std::string("http: connection dropped: ") + e.what());
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace kv::http
