#pragma once
// A fresh database of its own for an integration test, on the server named by the environment
// variable KV_TEST_DATABASE_URL (set by scripts/test; by hand: export
// KV_TEST_DATABASE_URL=$(scripts/dev-db url) after scripts/dev-db start). Dropped on destruction,
// together with any connection still open to it.
//
// Failures throw std::runtime_error with the server's message, which fails the test that made the
// call. Not thread-safe: use it from the test's own thread.
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

class TestDatabase {
 public:
  using Value = std::optional<std::string>;  // a column or parameter in text form; none is NULL
  using Table = std::vector<std::vector<Value>>;

  // With a dimension, the chunk table of db/schema.sql is created too, with that :dim (and the
  // text search configuration of TEXT_SEARCH_CONFIG in this process's environment).
  explicit TestDatabase(std::optional<int> schemaDim = std::nullopt);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The connection string of the new database (a URL when the server's is one).
  const std::string& url() const { return url_; }
  // The same with query parameters added, e.g. withParams("pool_max_conns=2").
  std::string withParams(std::string_view params) const;

  // Runs one statement on a connection of the helper's own and gives every row.
  Table query(const std::string& sql, const std::vector<Value>& params = {});
  // The first column of the first row; throws when there is no row or the value is NULL.
  std::string scalar(const std::string& sql, const std::vector<Value>& params = {});
  void exec(const std::string& sql, const std::vector<Value>& params = {});
  // Runs a file of the repository's db/ folder ("hnsw.sql") with psql, with -v variables
  // ("index=bit").
  void apply(const std::string& name, const std::vector<std::string>& vars = {});

 private:
  std::string server_;  // KV_TEST_DATABASE_URL
  std::string name_;
  std::string url_;
  PGconn* conn_ = nullptr;
};

}  // namespace kv::test
