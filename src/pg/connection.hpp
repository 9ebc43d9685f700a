#pragma once
// One libpq connection driven by the Asio event loop with libpq's asynchronous calls: connecting,
// sending one statement with its parameters, and reading its result never block a thread.
//
// The socket belongs to libpq: it is watched through an Asio socket object that never owns it,
// re-read after every connect step (libpq may open a new one) and released before PQfinish.
// libpq expects level-triggered readiness (it may leave bytes in the kernel buffer): Asio's plain
// waits give it, since each re-arms the descriptor in epoll, which then reports readiness that is
// already there.
//
// Not thread-safe: one coroutine uses a connection at a time; the pool hands it over between
// coroutines, and moveTo() brings its socket to the new user's event loop. Await from a strand
// (or a single-threaded io_context).
#include <libpq-fe.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "base/error.hpp"
#include "pg/param.hpp"
#include "pg/rows.hpp"
#include "pg/statement.hpp"

namespace kv::pg {

// One statement of several that run together, with its parameters.
struct Step {
  Statement sql;
  std::vector<Param> params;
};

class Connection {
 public:
  // What the last statement left behind.
  enum class State {
    ready,      // nothing pending
    in_flight,  // a wait was cancelled mid-statement: cancel on the server, then drain()
    broken,     // the session failed; only fit to be closed
  };

  // Connects to the server named by the connection string (URL or key=value, expanded by libpq),
  // with UTF8 as the client encoding unless the string says otherwise. Honours the caller's
  // cancellation ("context canceled"); on failure nothing is left open and the error is libpq's.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(boost::asio::any_io_executor executor,
                                                                          std::string conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement and reads its whole result; a statement marked prepared is prepared on
  // this connection the first time. A failed statement leaves the connection ready; a cancelled
  // wait returns "context canceled" and leaves it in_flight; a failure of the session leaves it
  // broken. The parameters must stay alive until the call returns.
  boost::asio::awaitable<Result<SharedResult>> run(Statement statement, const std::vector<Param>& params);
  // Runs the statements in order in one round trip (libpq's pipeline mode, one sync point after
  // the last), which the server runs as one implicit transaction: all take effect or none does,
  // and a setting made local (set_config(..., true)) holds for the statements after it and ends
  // with them. Gives the last statement's result, or the first failure; leaves the connection as
  // run() does. Call only while no transaction is open.
  boost::asio::awaitable<Result<SharedResult>> runInOneTransaction(std::span<const Step> steps);

  // Watches the socket from the event loop of `executor` from now on, so that the waits of the
  // next statement complete on that loop's thread instead of hopping over from another one.
  // Call only between statements. False when the new loop cannot watch it; the connection is then
  // broken.
  bool moveTo(const boost::asio::any_io_executor& executor);
  // The event loop (execution context) that watches the socket.
  boost::asio::execution_context& loop();
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // Whether a statement sent on this connection had parameters of kLargeStatementBytes or more
  // together: libpq's output buffer grew to hold it (to the next power of two) and keeps that
  // size until the connection closes.
  bool holdsLargeBuffer() const { return largestStatement_ >= kLargeStatementBytes; }
  static constexpr std::size_t kLargeStatementBytes = 1 << 20;

  State state() const { return state_; }
  // Ready, with no transaction left open.
  bool idle() const;
  // Takes in what arrived while the connection sat unused (a notice, or the end of a session that
  // the server terminated); false when it is no longer fit for a statement.
  bool stillUsable();

  // Asks the server to cancel the running statement. Blocks for a round trip to the server, so it
  // must run off the event loop; safe to call while no coroutine uses the connection.
  bool requestCancel();
  // After a cancelled statement: sends what is left of it and reads every result to the end,
  // ignoring cancellation. Leaves the connection ready or broken.
  boost::asio::awaitable<void> drain();

 private:
  enum class Wake { ready, cancelled, failed };

  Connection(boost::asio::any_io_executor executor, PGconn* conn);
  static void onNotice(void* self, const PGresult* notice);
  bool watchSocket();
  boost::asio::awaitable<Wake> waitFor(short events);
  static Result<void> checkParams(const std::vector<Param>& params);
  void bind(const std::vector<Param>& params);
  Error sendFailure();
  bool queue(const Step& step);
  bool sendBound(const std::string* preparedName);
  const std::string* preparedName(std::string_view text) const;
  boost::asio::awaitable<Result<SharedResult>> roundTrip();
  boost::asio::awaitable<Result<void>> prepare(std::string_view text, const std::string& name);
  boost::asio::awaitable<Result<void>> flush();
  boost::asio::awaitable<Result<void>> awaitResult();
  boost::asio::awaitable<Result<SharedResult>> collect();
  bool tlsHoldsInput() const;
  Error markBroken(const char* message);
  Error failureOf(Wake wake);

  PGconn* conn_;
  boost::asio::generic::stream_protocol::socket socket_;  // libpq's, never closed by it
  PGcancel* cancel_ = nullptr;
  State state_ = State::ready;
  bool ended_ = false;  // the server said it is closing the session
  // Reused from statement to statement, so that sending allocates nothing once warm.
  std::string sql_;
  std::vector<const char*> values_;
  std::vector<Oid> types_;
  std::vector<int> lengths_;  // read by libpq for binary values only
  std::vector<int> formats_;  // 0 text, 1 binary
  // Statement texts prepared on this connection, with their names.
  std::map<std::string, std::string, std::less<>> prepared_;
  std::size_t names_ = 0;  // names given so far, so that a name is never given twice
  std::size_t largestStatement_ = 0;  // the most parameter bytes one statement has sent
  // The commands of the pipeline being read, in order: each statement it runs (an empty name) and
  // each it prepares (the name and the text, known once the server has taken it).
  struct PipelineCommand {
    std::string name;
    std::string text;
  };
  std::deque<PipelineCommand> pipeline_;
};

}  // namespace kv::pg
