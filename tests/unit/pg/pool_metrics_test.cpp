/*
 * Feeds one error of each sort to the pool's failure counter and checks which kind label goes up.
 * Counts are read back from the rendered text of the shared metrics registry, so the label
 * spelling and the metric name are checked along with the number. Since that registry outlives a
 * single case, the test compares a count before and after rather than expecting a fixed value.
 */
#include "pg/pool_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pg/errors.hpp"

namespace kv::pg {
namespace {

// The count of one kind in the registry's text form; 0 before its first failure.
double failuresOf(const std::string& kind) {
  const std::string text = metrics::registry().render();
  const std::string line = "korvane_db_statement_errors_total{kind=\"" + kind + "\"} ";
  const auto at = text.find(line);
  // The searched text ends with the space before the number, so stod starts on the digits and
  // stops at the newline.
  return at == std::string::npos ? 0 : std::stod(text.substr(at + line.size()));
}

TEST(PoolMetrics, FailuresAreCountedByTheirKind) {
  struct Case {
    Error error;
    const char* kind;
  };
  const Case cases[] = {
      {canceledError(), "cancelled"},
      {deadlineError(), "cancelled"},
      {{"ERROR: relation \"kb_doc_chunks\" does not exist", ErrorKind::database, "42P01"}, "server"},
      {{"FATAL: terminating connection due to administrator command", ErrorKind::database, "57P01"}, "server"},
      {{"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", ErrorKind::connection}, "connection"},
      {acquireTimeoutError(), "busy"},
      {closedPoolError(), "closed"},
      {{"parameter $1 contains a zero byte, which text cannot hold"}, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    // Two cases share "cancelled", so the second one starts from a count that is already above
    // zero.
    const double before = failuresOf(c.kind);
    PoolMetrics::countFailure(c.error);
    EXPECT_EQ(failuresOf(c.kind), before + 1);
  }
}

}  // namespace
}  // namespace kv::pg
