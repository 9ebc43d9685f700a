/*
 * Runs hand-built errors through writeStorageFailure, with no database involved, and checks the
 * status and JSON body it leaves in the response.
 */
#include "kb/write_failure.hpp"

#include <gtest/gtest.h>

namespace kv::kb {
namespace {

// Values the database refused are the client's 400 in words of our own; every other failure
// stays the route's 500 with the error's text.
TEST(WriteFailure, ValuesTheDatabaseRefusedAreTheClients) {
  // Keeps the caller's prefix, but drops the error's own text and replaces the get_failed passed
  // in with invalid_request.
  const std::string refused = R"({"error":"failed to get chunks: the database cannot take a value of this request","code":"invalid_request"})";
  // The SQLSTATE class alone does not decide the status: 22021 gives 400, while 22000, also class
  // 22, gives 500.
  struct Case {
    Error error;
    unsigned status;
    std::string body;
  } cases[] = {
      {Error("ERROR: invalid byte sequence (SQLSTATE 22021)", ErrorKind::database, "22021"), 400, refused},
      {Error("ERROR: string is too long for tsvector (SQLSTATE 54000)", ErrorKind::database, "54000"), 400, refused},
      {Error("ERROR: tsquery stack too small (SQLSTATE 54001)", ErrorKind::database, "54001"), 400, refused},
      {Error("ERROR: expected 3 dimensions, not 2 (SQLSTATE 22000)", ErrorKind::database, "22000"), 500,
       R"x({"error":"failed to get chunks: ERROR: expected 3 dimensions, not 2 (SQLSTATE 22000)","code":"get_failed"})x"},
      {Error("ERROR: deadlock detected (SQLSTATE 40P01)", ErrorKind::database, "40P01"), 500,
       R"x({"error":"failed to get chunks: ERROR: deadlock detected (SQLSTATE 40P01)","code":"get_failed"})x"},
      {Error("server closed the connection unexpectedly", ErrorKind::connection), 500,
       R"x({"error":"failed to get chunks: server closed the connection unexpectedly","code":"get_failed"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    // Fresh for each case, so nothing written for an earlier error can satisfy the checks.
    http::Response res;
    writeStorageFailure(res, "kb.get", "get_failed", "failed to get chunks", c.error);
    EXPECT_EQ(res.status, c.status);
    // Compared as a whole string, so a change in key order or spacing fails too.
    EXPECT_EQ(res.body, c.body);
  }
}

}  // namespace
}  // namespace kv::kb
