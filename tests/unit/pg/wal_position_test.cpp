/*
 * Checks how a write-ahead log position is read from text, written back and compared, and how
 * errors are sorted into connection failures, recovery conflicts and the rest. The tests share no
 * state and run against no server: positions come from literals, and errors are built by hand or
 * by the library's own factory functions.
 */
#include "pg/wal_position.hpp"

#include <gtest/gtest.h>

#include "pg/errors.hpp"

namespace kv::pg {
namespace {

TEST(WalPosition, ReadsAndWritesTheServersForm) {
  struct Case {
    const char* text;
    std::uint64_t value;
    const char* written;
  };
  // The value is the high half shifted left 32 bits plus the low half, so 00000001/00000002 gives
  // 0x100000002. Writing drops leading zeros and uses upper case, so the text need not survive a
  // round trip.
  const Case cases[] = {
      {"0/0", 0, "0/0"},
      {"0/16B3748", 0x16B3748, "0/16B3748"},
      {"16/b374d848", 0x16B374D848, "16/B374D848"},
      {"00000001/00000002", 0x100000002, "1/2"},
      {"FFFFFFFF/FFFFFFFF", ~std::uint64_t{0}, "FFFFFFFF/FFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parseWalPosition(c.text);
    // Stops the test here on a refusal, since the next lines dereference the result.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, c.value);
    EXPECT_EQ(formatWalPosition(*p), c.written);
  }
}

TEST(WalPosition, RefusesAnythingElse) {
  // Signs, leading blanks and 0x are listed because strtoul-style parsing would accept them; nine
  // hex digits overflow a 32-bit half.
  for (const char* text : {"", "/", "0/", "/0", "0", "0/0/0", "123456789/0", "0/123456789", "g/0", "0/-1", "-1/0",
                           " 0/0", "0/0 ", "0x1/0", "+1/0", "1.0/0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseWalPosition(text));
  }
}

TEST(WalPosition, OrdersByValue) {
  // These are neighbours, 0xFFFFFFFF and 0x100000000, so comparing low halves alone would fail.
  EXPECT_LT(*parseWalPosition("0/FFFFFFFF"), *parseWalPosition("1/0"));
  EXPECT_EQ(*parseWalPosition("A/1"), *parseWalPosition("a/01"));
}

TEST(ServerFailures, ConnectionFailuresAreToldApart) {
  // A statement's failure as the connection makes it from the server's fields.
  const auto server = [](std::string text, std::string code) {
    return Error{text + " (SQLSTATE " + code + ")", ErrorKind::database, code};
  };
  struct Case {
    Error error;
    bool connection;
    bool conflict;
  };
  // Kind alone does not decide: 57P01, 57P03 and 08006 arrive as database errors yet count as
  // connection failures, while 40001 is only a conflict.
  const Case cases[] = {
      {{"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", ErrorKind::connection}, true, false},
      {{"timeout expired", ErrorKind::connection}, true, false},
      {{"server closed the connection unexpectedly", ErrorKind::connection}, true, false},
      {server("FATAL: terminating connection due to administrator command", "57P01"), true, false},
      {server("FATAL: the database system is starting up", "57P03"), true, false},
      {server("ERROR: connection failure", "08006"), true, false},
      {server("ERROR: canceling statement due to conflict with recovery", "40001"), false, true},
      {server("ERROR: relation \"kb_doc_chunks\" does not exist", "42P01"), false, false},
      // The service's own failures carry no SQLSTATE either, and no other server would help.
      {{"parameter $1 contains a zero byte, which text cannot hold"}, false, false},
      {closedPoolError(), false, false},
      {acquireTimeoutError(), false, false},
      {canceledError(), false, false},
      {deadlineError(), false, false},
      {noRowsError(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(isConnectionFailure(c.error), c.connection);
    EXPECT_EQ(isRecoveryConflict(c.error), c.conflict);
  }
}

}  // namespace
}  // namespace kv::pg
