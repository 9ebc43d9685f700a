#include "pg/connection.hpp"

#include <algorithm>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/cancellation.hpp"
#include "pg/errors.hpp"

namespace kv::pg {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

namespace {

bool readyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A statement's failure as "SEVERITY: message (SQLSTATE code)", from the fields the server sent,
// with the code also kept apart for callers that branch on it.
Error serverError(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (primary == nullptr) return libpqError(PQresultErrorMessage(result));
  std::string text = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary;
  if (code == nullptr) return {std::move(text), ErrorKind::database};
  text += std::string(" (SQLSTATE ") + code + ")";
  return {std::move(text), ErrorKind::database, code};
}

// libpq's words for a server it could not reach, or a session that broke off.
Error lostSession(const char* message) {
  Error e = libpqError(message);
  e.kind = ErrorKind::connection;
  return e;
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, PGconn* conn)
    : conn_(conn), socket_(executor) {
  PQsetNoticeReceiver(conn_, onNotice, this);
}

// Notices ("relation ... already exists, skipping") are dropped, not printed on standard error as
// libpq would. A FATAL one is the server's goodbye: libpq reports an error that arrives between
// statements as a notice, just before the server closes the connection.
void Connection::onNotice(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<Connection*>(self)->ended_ = true;
  }
}

Connection::~Connection() {
  if (socket_.is_open()) socket_.release();
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(conn_);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(asio::any_io_executor executor,
                                                                      std::string conninfo) {
  // Keywords listed before dbname are defaults that the expanded string may override.
  const char* const keywords[] = {"client_encoding", "dbname", nullptr};
  const char* const values[] = {"UTF8", conninfo.c_str(), nullptr};
  PGconn* raw = PQconnectStartParams(keywords, values, 1);
  if (raw == nullptr) co_return fail("out of memory");
  std::unique_ptr<Connection> c(new Connection(executor, raw));
  if (PQstatus(raw) == CONNECTION_BAD) co_return fail(lostSession(PQerrorMessage(raw)));

  // Before the first PQconnectPoll, libpq waits for the socket to be writable.
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  while (step != PGRES_POLLING_OK) {
    if (step == PGRES_POLLING_FAILED) co_return fail(lostSession(PQerrorMessage(raw)));
    if (!c->watchSocket()) co_return fail(lostSession(PQerrorMessage(raw)));
    const Wake wake = co_await c->waitFor(step == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    c->socket_.release();  // the next step may close this socket and open another
    if (wake != Wake::ready) co_return fail(c->failureOf(wake));
    step = PQconnectPoll(raw);
  }
  if (!c->watchSocket() || PQsetnonblocking(raw, 1) != 0) co_return fail(lostSession(PQerrorMessage(raw)));
  c->cancel_ = PQgetCancel(raw);
  co_return c;
}

bool Connection::watchSocket() {
  const int fd = PQsocket(conn_);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  error_code ec;
  socket_.assign(asio::generic::stream_protocol(address.ss_family, 0), fd, ec);
  return !ec;
}

asio::execution_context& Connection::loop() { return asio::query(socket_.get_executor(), asio::execution::context); }

bool Connection::moveTo(const asio::any_io_executor& executor) {
  if (&asio::query(executor, asio::execution::context) == &loop()) return true;
  // The descriptor stays libpq's: it leaves the old loop's reactor and joins the new one.
  if (socket_.is_open()) socket_.release();
  socket_ = Socket(executor);
  if (watchSocket()) return true;
  state_ = State::broken;
  return false;
}

// Completes when the socket is ready for one of the events, when the caller is cancelled, or when
// the wait fails. Asio starts a plain wait by re-arming the descriptor in epoll (EPOLL_CTL_MOD),
// which reports readiness that is already there: the level-triggered wait libpq expects, and no
// read or write of its own. The end of the stream and errors count as ready, so that libpq reads
// them and reports them in its own words.
asio::awaitable<Connection::Wake> Connection::waitFor(short events) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) co_return Wake::cancelled;
  const auto wakeOf = [](const error_code& ec) {
    if (!ec) return Wake::ready;
    return ec == asio::error::operation_aborted ? Wake::cancelled : Wake::failed;
  };
  if (events != (POLLIN | POLLOUT)) {
    const auto [ec] = co_await socket_.async_wait(events == POLLIN ? Socket::wait_read : Socket::wait_write,
                                                  asio::as_tuple(asio::use_awaitable));
    co_return wakeOf(ec);
  }
  // Completions run on the caller's executor, so that the group's own cancellations do too.
  const auto executor = co_await asio::this_coro::executor;
  auto [order, read, write] =
      co_await asio::experimental::make_parallel_group(
          socket_.async_wait(Socket::wait_read, asio::bind_executor(executor, asio::deferred)),
          socket_.async_wait(Socket::wait_write, asio::bind_executor(executor, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return wakeOf(order[0] == 0 ? read : write);
}

Error Connection::markBroken(const char* message) {
  state_ = State::broken;
  return lostSession(message);
}

Error Connection::failureOf(Wake wake) {
  if (wake == Wake::cancelled) return canceledError();  // the state stays as it is
  return markBroken("waiting for the server's socket failed");
}

asio::awaitable<Result<SharedResult>> Connection::run(Statement statement, const std::vector<Param>& params) {
  auto checked = checkParams(params);
  if (!checked) co_return fail(checked.error());
  bind(params);
  if (!statement.prepare) {
    sql_.assign(statement.text());
    if (!sendBound(nullptr)) co_return fail(sendFailure());
    co_return co_await roundTrip();
  }
  auto known = prepared_.find(statement.text());
  if (known == prepared_.end()) {
    std::string name = "kv_" + std::to_string(++names_);
    auto prepared = co_await prepare(statement.text(), name);
    if (!prepared) co_return fail(prepared.error());
    known = prepared_.emplace(std::string(statement.text()), std::move(name)).first;
  }
  if (!sendBound(&known->second)) co_return fail(sendFailure());
  co_return co_await roundTrip();
}

asio::awaitable<Result<SharedResult>> Connection::runInOneTransaction(std::span<const Step> steps) {
  // Every parameter is checked before anything is queued: a pipeline cannot be taken back.
  for (const Step& step : steps) {
    auto checked = checkParams(step.params);
    if (!checked) co_return fail(checked.error());
  }
  if (PQenterPipelineMode(conn_) == 0) co_return fail(sendFailure());
  pipeline_.clear();
  for (const Step& step : steps) {
    if (!queue(step)) co_return fail(markBroken(PQerrorMessage(conn_)));
  }
  if (PQpipelineSync(conn_) == 0) co_return fail(markBroken(PQerrorMessage(conn_)));
  co_return co_await roundTrip();
}

// Queues the step's statement, and its preparation when this connection has not prepared it yet.
bool Connection::queue(const Step& step) {
  bind(step.params);
  if (!step.sql.prepare) {
    sql_.assign(step.sql.text());
    pipeline_.emplace_back();
    return sendBound(nullptr);
  }
  const std::string* name = preparedName(step.sql.text());
  if (name == nullptr) {
    pipeline_.push_back({"kv_" + std::to_string(++names_), std::string(step.sql.text())});
    const PipelineCommand& preparing = pipeline_.back();
    if (PQsendPrepare(conn_, preparing.name.c_str(), preparing.text.c_str(), static_cast<int>(types_.size()),
                      types_.data()) == 0) {
      return false;
    }
    name = &preparing.name;  // a deque keeps its elements in place as it grows
  }
  pipeline_.emplace_back();
  return sendBound(name);
}

// Sends the statement with the parameters that bind() has set: unnamed, its text in sql_, or the
// one prepared under the name.
bool Connection::sendBound(const std::string* preparedName) {
  const int count = static_cast<int>(values_.size());
  if (preparedName == nullptr) {
    return PQsendQueryParams(conn_, sql_.c_str(), count, types_.data(), values_.data(), lengths_.data(), formats_.data(),
                             0) != 0;
  }
  return PQsendQueryPrepared(conn_, preparedName->c_str(), count, values_.data(), lengths_.data(), formats_.data(), 0) != 0;
}

// The name of the text on this connection: prepared already, or earlier in the pipeline queued.
const std::string* Connection::preparedName(std::string_view text) const {
  if (auto known = prepared_.find(text); known != prepared_.end()) return &known->second;
  for (const PipelineCommand& command : pipeline_) {
    if (!command.name.empty() && command.text == text) return &command.name;
  }
  return nullptr;
}

// libpq sends text values as C strings: a zero byte would silently cut the value short.
Result<void> Connection::checkParams(const std::vector<Param>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (!p.isNull() && !p.isBinary() && std::memchr(p.value().data(), 0, p.value().size()) != nullptr) {
      return fail("parameter $" + std::to_string(i + 1) + " contains a zero byte, which text cannot hold");
    }
  }
  return {};
}

// Puts the parameters in the form libpq sends them in.
void Connection::bind(const std::vector<Param>& params) {
  values_.clear();
  types_.clear();
  lengths_.clear();
  formats_.clear();
  std::size_t bytes = 0;
  for (const Param& p : params) {
    values_.push_back(p.isNull() ? nullptr : p.value().c_str());
    types_.push_back(p.type());
    lengths_.push_back(static_cast<int>(p.value().size()));
    formats_.push_back(p.isBinary() ? 1 : 0);
    bytes += p.value().size();
  }
  largestStatement_ = std::max(largestStatement_, bytes);
}

Error Connection::sendFailure() {
  if (PQstatus(conn_) != CONNECTION_OK) return markBroken(PQerrorMessage(conn_));
  return libpqError(PQerrorMessage(conn_));
}

// Prepares the text under the name with the parameter types that bind() has set.
asio::awaitable<Result<void>> Connection::prepare(std::string_view text, const std::string& name) {
  sql_.assign(text);
  if (PQsendPrepare(conn_, name.c_str(), sql_.c_str(), static_cast<int>(types_.size()), types_.data()) == 0) {
    co_return fail(sendFailure());
  }
  auto prepared = co_await roundTrip();
  if (!prepared) co_return fail(prepared.error());
  co_return Result<void>();
}

// Sends what libpq has queued and reads the whole result.
asio::awaitable<Result<SharedResult>> Connection::roundTrip() {
  state_ = State::in_flight;
  auto sent = co_await flush();
  if (!sent) co_return fail(sent.error());
  co_return co_await collect();
}

// Sends what libpq holds; while the server's input is full, takes in what the server sends so
// that neither side waits for the other.
asio::awaitable<Result<void>> Connection::flush() {
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) co_return Result<void>();
    if (pending < 0) co_return fail(markBroken(PQerrorMessage(conn_)));
    const Wake wake = co_await waitFor(POLLIN | POLLOUT);
    if (wake != Wake::ready) co_return fail(failureOf(wake));
    if (PQconsumeInput(conn_) == 0) co_return fail(markBroken(PQerrorMessage(conn_)));
  }
}

// Waits until libpq holds a whole result, or knows that none follows.
asio::awaitable<Result<void>> Connection::awaitResult() {
  while (PQisBusy(conn_)) {
    if (!tlsHoldsInput()) {
      const Wake wake = co_await waitFor(POLLIN);
      if (wake != Wake::ready) co_return fail(failureOf(wake));
    }
    if (PQconsumeInput(conn_) == 0) co_return fail(markBroken(PQerrorMessage(conn_)));
  }
  co_return Result<void>();
}

// Reads results until libpq reports the end: of the statement, or in pipeline mode the sync
// point, with a null after each command's results (the commands of pipeline_, in order), and then
// leaves pipeline mode. Keeps the first failure, else the last statement's result.
asio::awaitable<Result<SharedResult>> Connection::collect() {
  const bool pipelined = PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
  SharedResult last;
  std::optional<Error> failure;
  for (;;) {
    auto arrived = co_await awaitResult();
    if (!arrived) co_return fail(arrived.error());
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      if (!pipelined) break;
      // A null with no command left before the sync point: libpq has lost the session.
      if (pipeline_.empty()) co_return fail(markBroken(PQerrorMessage(conn_)));
      pipeline_.pop_front();
      continue;
    }
    SharedResult result(raw, PQclear);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_PIPELINE_SYNC) break;
    switch (status) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (pipelined && !pipeline_.empty() && !pipeline_.front().name.empty()) {
          prepared_.emplace(std::move(pipeline_.front().text), std::move(pipeline_.front().name));
        } else if (!failure) {
          last = std::move(result);
        }
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        state_ = State::broken;  // left in COPY state
        co_return fail(Error{"COPY is not supported"});
      default:  // a failure, and in a pipeline the commands it made the server skip
        if (!failure) failure = serverError(raw);
        break;
    }
  }
  if (pipelined) {
    pipeline_.clear();
    if (PQexitPipelineMode(conn_) == 0) co_return fail(markBroken(PQerrorMessage(conn_)));
  }
  state_ = PQstatus(conn_) == CONNECTION_OK ? State::ready : State::broken;
  if (failure) {
    // A session that broke off under the statement is reported by libpq in a result of its own,
    // without a SQLSTATE ("server closed the connection unexpectedly").
    if (state_ == State::broken && failure->sqlState.empty()) failure->kind = ErrorKind::connection;
    co_return fail(std::move(*failure));
  }
  co_return last;
}

// Over TLS, OpenSSL may already hold decrypted bytes that libpq has not asked for yet; the socket
// then shows nothing to read, and waiting on it could last for ever (libpq's own waits check the
// same before they poll).
bool Connection::tlsHoldsInput() const {
  auto* tls = static_cast<SSL*>(PQsslStruct(conn_, "OpenSSL"));
  return tls != nullptr && SSL_pending(tls) > 0;
}

bool Connection::idle() const {
  return state_ == State::ready && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::stillUsable() {
  // A bounded number of rounds: an idle connection has little to take in.
  for (int round = 0; round < 8 && readyNow(PQsocket(conn_), POLLIN); ++round) {
    if (PQconsumeInput(conn_) == 0) {
      state_ = State::broken;
      return false;
    }
  }
  PQisBusy(conn_);  // parses what came in, which reports a goodbye to onNotice
  if (ended_) state_ = State::broken;
  return idle();
}

bool Connection::requestCancel() {
  char message[256];
  return cancel_ != nullptr && PQcancel(cancel_, message, sizeof message) == 1;
}

asio::awaitable<void> Connection::drain() {
  if (state_ != State::in_flight) co_return;
  const auto sent = co_await flush();
  if (sent) co_await collect();
  if (state_ == State::in_flight) state_ = State::broken;
}

}  // namespace kv::pg
