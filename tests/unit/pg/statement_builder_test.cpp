#include "pg/statement_builder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace kv::pg {
namespace {

// Text on the stack or the heap is no statement: only a literal, or text the statement owns.
static_assert(std::is_constructible_v<Statement, const char (&)[9]>);
static_assert(!std::is_constructible_v<Statement, std::string>);
static_assert(!std::is_constructible_v<Statement, std::string_view>);
static_assert(!std::is_constructible_v<Statement, const char*>);

std::vector<std::string> values(const std::vector<Param>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.isNull() ? "NULL" : p.value());
  return out;
}

// Each slot gets the next number as it is bound, and keeps it wherever the text names it; text
// that numbers its own placeholders (a compiled filter) continues from next(). Binding in another
// order renumbers the text with the values, so every placeholder still names its own value.
TEST(StatementBuilder, PlaceholdersFollowTheBindsWhereverTheTextNamesThem) {
  struct Case {
    std::vector<std::string> order;  // the slots in the order they are bound
    std::string text;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {{"vector", "collection", "limit"}, "SELECT $1, $2, $4 ORDER BY $1 LIMIT $3", {"v", "c", "9", "f"}},
      {{"limit", "collection", "vector"}, "SELECT $3, $2, $4 ORDER BY $3 LIMIT $1", {"9", "c", "v", "f"}},
  };
  const std::map<std::string, std::string> valueOf = {{"vector", "v"}, {"collection", "c"}, {"limit", "9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StatementBuilder b;
    for (const auto& slot : c.order) b.bind(slot, Param::text(valueOf.at(slot)));
    const int filterStart = b.next();
    b.bindNumbered({Param::text("f")});
    b.append("SELECT $vector, $collection, $").append(std::to_string(filterStart));
    b.append(" ORDER BY $vector LIMIT $limit");
    auto [statement, params] = b.take();
    EXPECT_EQ(statement.text(), c.text);
    EXPECT_EQ(values(params), c.values);
  }
}

// A slot never bound stays as written, which the server refuses; numbered placeholders and text
// without any pass through.
TEST(StatementBuilder, UnboundSlotsAndNumbersPassThrough) {
  StatementBuilder b;
  b.bind("a", Param::int64(1));
  b.append("$a $b $1 $$ ::text $");
  auto [statement, params] = b.take();
  EXPECT_EQ(statement.text(), "$1 $b $1 $$ ::text $");
  EXPECT_EQ(params.size(), 1u);
}

// The text a builder made is the statement's own: it outlives the builder, and copies share it.
TEST(StatementBuilder, TheStatementOwnsItsText) {
  Statement kept = "SELECT 1";
  {
    StatementBuilder b;
    b.bind("id", Param::text("x")).append("SELECT $id::text");
    auto [statement, params] = b.take();
    kept = statement.reading();
  }
  Statement copy = kept;
  EXPECT_EQ(kept.text(), "SELECT $1::text");
  EXPECT_EQ(copy.text(), "SELECT $1::text");
  EXPECT_EQ(copy.kind, StatementKind::read);
}

}  // namespace
}  // namespace kv::pg
