/*
 * Gives a test a PostgreSQL database of its own on the server that KV_TEST_DATABASE_URL names. The
 * constructor creates it over a short-lived connection to the server and, given a dimension, has a
 * psql child process load the schema into it. Queries then share one connection, opened by the
 * first of them. Failures there are thrown as std::runtime_error, while the destructor, which
 * drops the database, passes over a failed connection or drop in silence.
 */
#include "test_database.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

extern char** environ;

namespace kv::test {

namespace {

std::string serverUrl() {
  const char* url = std::getenv("KV_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "KV_TEST_DATABASE_URL is not set: run the tests through scripts/test, or start a cluster with "
        "scripts/dev-db start and export KV_TEST_DATABASE_URL=$(scripts/dev-db url)");
  }
  return url;
}

bool isUrl(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

// The connection string of another database on the same server.
std::string forDatabase(const std::string& server, const std::string& name) {
  // In the keyword/value form libpq lets a later dbname override an earlier one, so appending is
  // enough.
  if (!isUrl(server)) return server + " dbname=" + name;
  const std::size_t authority = server.find("://") + 3;
  const std::size_t query = server.find('?', authority);
  const std::size_t path = server.find('/', authority);
  const std::size_t hostEnd = std::min(path, query);
  const std::string rest = query == std::string::npos ? std::string() : server.substr(query);
  return server.substr(0, hostEnd) + "/" + name + rest;
}

// The process id separates test processes running at once, the counter the databases within one.
// Lower-case letters, digits and underscores let the name stand unquoted in SQL.
std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return "kvtest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(random() % 1000000);
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

PGconn* connect(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is due even
    // after a failed connect.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect to " + url + ": " + message);
  }
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return conn;
}

ResultPtr run(PGconn* conn, const std::string& sql, const std::vector<TestDatabase::Value>& params) {
  std::vector<const char*> values;
  // The pointers borrow from params, which outlives the call; a null pointer sends SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // PQexecParams takes a single statement per call; scripts of several go through applyFile.
  ResultPtr result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                nullptr, 0));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("statement failed: " + sql + ": " + PQresultErrorMessage(result.get()));
  }
  return result;
}

std::string psqlBinary() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "psql";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return "/usr/lib/postgresql/15/bin/psql";
}

// Runs a file of the repository's db/ folder with psql, with the given -v variables.
void applyFile(const std::string& url, const std::string& name, const std::vector<std::string>& vars) {
  const std::string file = std::string(KV_SOURCE_DIR) + "/db/" + name;
  // -X keeps a personal psqlrc out of the run. Without ON_ERROR_STOP psql would go on after a
  // failed statement and still exit with 0, hiding the failure from the status check below.
  std::vector<std::string> args = {psqlBinary(), "-X", "-q", "-v", "ON_ERROR_STOP=1"};
  for (const auto& v : vars) {
    args.push_back("-v");
    args.push_back(v);
  }
  args.insert(args.end(), {"-f", file, "-d", url});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + args[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("applying " + file + " failed");
}

}  // namespace

TestDatabase::TestDatabase(std::optional<int> schemaDim) : server_(serverUrl()), name_(uniqueName()) {
  url_ = forDatabase(server_, name_);
  PGconn* admin = connect(server_);
  try {
    // An identifier cannot be a bound parameter, hence the concatenation.
    run(admin, "CREATE DATABASE " + name_, {});
  } catch (...) {
    PQfinish(admin);
    throw;
  }
  PQfinish(admin);
  if (schemaDim) applyFile(url_, "schema.sql", {"dim=" + std::to_string(*schemaDim)});
}

void TestDatabase::apply(const std::string& name, const std::vector<std::string>& vars) { applyFile(url_, name, vars); }

TestDatabase::~TestDatabase() {
  if (conn_ != nullptr) PQfinish(conn_);
  // Not connect(), which throws: an exception leaving a destructor would end the test process.
  PGconn* admin = PQconnectdb(server_.c_str());
  if (PQstatus(admin) == CONNECTION_OK) {
    // FORCE ends sessions still open on the database, such as those of a service under test, which
    // would otherwise make the drop fail.
    PQclear(PQexec(admin, ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str()));
  }
  PQfinish(admin);
}

// Takes parameters in URL form: "a=1&b=2" is appended as "?a=1&b=2", with "&" in front if the URL
// already has a query, or as " a=1 b=2" to a keyword/value string.
std::string TestDatabase::withParams(std::string_view params) const {
  if (!isUrl(url_)) {
    std::string spaced(params);
    for (char& c : spaced) {
      if (c == '&') c = ' ';
    }
    return url_ + " " + spaced;
  }
  return url_ + (url_.find('?') == std::string::npos ? "?" : "&") + std::string(params);
}

TestDatabase::Table TestDatabase::query(const std::string& sql, const std::vector<Value>& params) {
  if (conn_ == nullptr) conn_ = connect(url_);
  const ResultPtr result = run(conn_, sql, params);
  Table rows(PQntuples(result.get()));
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      // NULL becomes an empty optional, distinct from an empty string.
      rows[r].push_back(PQgetisnull(result.get(), r, c) ? Value() : Value(PQgetvalue(result.get(), r, c)));
    }
  }
  return rows;
}

// Throws when there is no row or the first value is NULL; further rows and columns are ignored.
std::string TestDatabase::scalar(const std::string& sql, const std::vector<Value>& params) {
  const Table rows = query(sql, params);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) throw std::runtime_error("no value from: " + sql);
  return *rows[0][0];
}

void TestDatabase::exec(const std::string& sql, const std::vector<Value>& params) { query(sql, params); }

}  // namespace kv::test
