/*
 * Looks up the gauges and the wait histogram that the pools share, and sorts failures into six
 * counters that have one name and differ in their kind label.
 */
#include "pg/pool_metrics.hpp"

namespace kv::pg {

namespace {

metrics::Counter& failures(std::string_view kind) {
  return metrics::registry().counter("korvane_db_statement_errors_total",
                                     "Statements that failed, by kind: cancelled, server, connection, busy, closed, refused.",
                                     {{"kind", std::string(kind)}});
}

}  // namespace

PoolMetrics& PoolMetrics::get() {
  auto& r = metrics::registry();
  // Built on the first call and then shared, so each pool must add and subtract its own part. The
  // initialisers follow the field order of PoolMetrics; two gauges swapped would still compile.
  static PoolMetrics instance{
      r.gauge("korvane_db_pool_max_connections", "Connections the pools may open."),
      r.gauge("korvane_db_pool_connections", "Connections open or being opened, idle or in use."),
      r.gauge("korvane_db_pool_idle_connections", "Open connections waiting for a statement."),
      r.gauge("korvane_db_pool_waiting", "Statements waiting for a connection."),
      r.histogram("korvane_db_pool_wait_seconds",
                  "Time a statement waited for a connection, opening one included."),
  };
  return instance;
}

void PoolMetrics::countFailure(const Error& error) {
  // Looked up once, at the first failure of whatever kind; later calls only add.
  static metrics::Counter& cancelled = failures("cancelled");
  static metrics::Counter& server = failures("server");
  static metrics::Counter& connection = failures("connection");
  static metrics::Counter& busy = failures("busy");
  static metrics::Counter& closed = failures("closed");
  static metrics::Counter& refused = failures("refused");
  // The first matching kind wins and the rest falls to refused, including an ErrorKind that has no
  // branch here.
  if (error.is(ErrorKind::cancelled)) cancelled.add();
  else if (error.is(ErrorKind::database)) server.add();
  else if (error.is(ErrorKind::connection)) connection.add();
  // The pool's own two failures, which are no outage of the server.
  else if (error.is(ErrorKind::busy)) busy.add();
  else if (error.is(ErrorKind::closed)) closed.add();
  else refused.add();
}

}  // namespace kv::pg
