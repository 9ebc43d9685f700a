// The plans of the read statements on a table large enough for a sequential scan or a sort to show:
// a /kb/scroll page and a /kb/get walk an index and touch about as many rows as they answer with,
// wherever the page lies in the collection and whatever the collection's share of the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/request_scope.hpp"
#include "pg/statement_builder.hpp"
#include "test_database.hpp"

namespace kv::test {
namespace {

// 20 000 rows of "big", 2 000 of "small" and 8 000 of "other", interleaved in id order, all
// visible to alice, then ANALYZE.
void fill(TestDatabase& db) {
  db.exec(R"sql(
INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
SELECT md5(i::text)::uuid, md5(i::text)::uuid, 0,
       CASE WHEN i % 15 = 0 THEN 'small' WHEN i % 15 < 5 THEN 'other' ELSE 'big' END, 'row ' || i,
       jsonb_build_object('i', i, 'permissions', jsonb_build_object('users', jsonb_build_array('alice'))),
       ('[' || cos(i) || ',' || sin(i) || ',1]')::vector
FROM generate_series(1, 30000) AS i
)sql");
  db.exec("ANALYZE kb_doc_chunks");
}

std::vector<TestDatabase::Value> textsOf(const std::vector<pg::Param>& params) {
  std::vector<TestDatabase::Value> texts;
  for (const auto& p : params) texts.push_back(p.isNull() ? TestDatabase::Value() : TestDatabase::Value(p.value()));
  return texts;
}

// What a plan read: the nodes' types, and the rows its scans produced or removed by a filter.
struct PlanReading {
  std::vector<std::string> nodes;
  double rowsTouched = 0;
};

void walk(const json::Object& node, PlanReading& out) {
  const std::string& type = node.at("Node Type").asString();
  out.nodes.push_back(type);
  if (type.find("Scan") != std::string::npos) {
    const double loops = node.at("Actual Loops").asNumber();
    out.rowsTouched += loops * node.at("Actual Rows").asNumber();
    if (auto removed = node.find("Rows Removed by Filter"); removed != node.end()) out.rowsTouched += loops * removed->second.asNumber();
  }
  if (auto plans = node.find("Plans"); plans != node.end()) {
    for (const auto& child : plans->second.asArray()) walk(child.asObject(), out);
  }
}

PlanReading explain(TestDatabase& db, const std::string& sql, const std::vector<TestDatabase::Value>& params) {
  const auto rows = db.query("EXPLAIN (ANALYZE, FORMAT JSON) " + sql, params);
  auto plan = json::parseValue(*rows.at(0).at(0));
  EXPECT_TRUE(plan);
  PlanReading out;
  walk(plan->asArray().at(0).asObject().at("Plan").asObject(), out);
  return out;
}

std::string joined(const std::vector<std::string>& nodes) {
  std::string text;
  for (const auto& n : nodes) text += n + " ";
  return text;
}

TEST(ReadPlans, ScrollPagesAndGetsTouchOnlyTheirRows) {
  TestDatabase db(3);
  fill(db);
  const json::Value scope = kb::userScopeFilter({"alice"});
  const json::Value everyRow = json::parseValue(R"({"exists":{"metadata.i":true}})").value();
  const std::string middle = db.scalar("SELECT id::text FROM kb_doc_chunks WHERE collection = 'big' ORDER BY id OFFSET 10000 LIMIT 1");
  struct Case {
    std::string name, collection;
    TestDatabase::Value after;
    const json::Value* filter;
  } cases[] = {
      {"first page of the large collection", "big", std::nullopt, nullptr},
      {"a page in its middle", "big", middle, nullptr},
      {"a page under a filter every row passes", "big", middle, &everyRow},
      {"first page of a small collection", "small", std::nullopt, nullptr},
  };
  constexpr int kLimit = 101;  // a page of 100 and the row that tells of a next one
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pg::StatementBuilder statement;
    statement.bind("collection", pg::Param::text(c.collection))
        .bind("embedding", pg::Param::boolean(false))
        .bind("after", c.after ? pg::Param::text(*c.after) : pg::Param::null());
    auto condition = kb::bindScopedFilter(statement, c.filter, scope);
    ASSERT_TRUE(condition);
    statement.bind("limit", pg::Param::int64(kLimit));
    statement.append(kb::sql::kScrollHead).append(*condition).append(kb::sql::kScrollTail);
    auto [sql, params] = statement.take();
    const auto texts = textsOf(params);
    const auto plan = explain(db, std::string(sql.text()), texts);
    const std::string nodes = joined(plan.nodes);
    EXPECT_EQ(nodes.find("Seq Scan"), std::string::npos) << nodes;
    EXPECT_EQ(nodes.find("Sort"), std::string::npos) << nodes;
    EXPECT_LE(plan.rowsTouched, kLimit) << nodes;
    EXPECT_EQ(db.query(std::string(sql.text()), texts).size(), static_cast<std::size_t>(kLimit));
  }
  const std::string three = "{" + db.scalar("SELECT string_agg(id::text, ',') FROM (SELECT id FROM kb_doc_chunks WHERE collection = 'big' LIMIT 3) s") + "}";
  const auto get = explain(db, std::string(kb::sql::kGetByIds.text()), {"big", three, "false", R"(["alice"])"});
  const std::string nodes = joined(get.nodes);
  EXPECT_EQ(nodes.find("Seq Scan"), std::string::npos) << nodes;
  EXPECT_LE(get.rowsTouched, 3 + 3) << nodes;  // the three ids unnested, the three rows fetched
}

}  // namespace
}  // namespace kv::test
