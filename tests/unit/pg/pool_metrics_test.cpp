#include "pg/pool_metrics.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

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

constexpr const char* kKinds[] = {"cancelled", "server", "connection", "busy", "closed", "refused"};

// Every kind's count, in kKinds' order.
std::vector<double> allFailures() {
  std::vector<double> counts;
  for (const char* kind : kKinds) counts.push_back(failuresOf(kind));
  return counts;
}

// Each failure raises its own kind's count by one and leaves every other kind as it was. The kind
// is read from Error::kind alone: a plain failure that happens to read like the pool's own is
// counted as refused.
TEST(PoolMetrics, FailuresAreCountedByTheirKind) {
  struct Case {
    Error error;
    std::size_t kind;  // index into kKinds
  };
  const Case cases[] = {
      {canceledError(), 0},
      {deadlineError(), 0},
      {{"ERROR: relation \"kb_doc_chunks\" does not exist", ErrorKind::database, "42P01"}, 1},
      {{"FATAL: terminating connection due to administrator command", ErrorKind::database, "57P01"}, 1},
      {{"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", ErrorKind::connection}, 2},
      {acquireTimeoutError(), 3},
      {closedPoolError(), 4},
      {{"parameter $1 contains a zero byte, which text cannot hold"}, 5},
      {{closedPoolError().message}, 5},
      {{acquireTimeoutError().message}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message + " as " + kKinds[c.kind]);
    std::vector<double> want = allFailures();
    want[c.kind] += 1;
    PoolMetrics::countFailure(c.error);
    EXPECT_EQ(allFailures(), want);
  }
}

}  // namespace
}  // namespace kv::pg
