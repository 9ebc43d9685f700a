/*
 * Runs a private PostgreSQL cluster by spawning external programs and turning their exit statuses
 * into exceptions. The constructor picks a port and a temporary directory, copies a primary into
 * it for a standby, and then starts the server; the destructor stops the server before it deletes
 * that directory. Start and stop go through scripts/dev-db, while base backup and restart call the
 * server's own programs under the postgres user when the test runs as root. Directory and port
 * together identify the cluster, so every command is given one or both of them.
 */
#include "own_cluster.hpp"

#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "service_process.hpp"

extern char** environ;

namespace kv::test {

namespace {

// Runs a program with environment entries set ("NAME=value", replacing the inherited ones of that
// name: scripts/test exports KV_DB_DIR for the shared cluster) and waits for it; gives its exit
// status.
int run(std::vector<std::string> args, const std::vector<std::string>& setEnv = {}) {
  std::vector<std::string> entries(setEnv);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its '=', so setting KV_DB_DIR= drops an inherited KV_DB_DIR=/x but leaves
    // KV_DB_DIR_OLD=/y alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(setEnv.begin(), setEnv.end(), [&](const std::string& s) { return s.starts_with(name); })) {
      entries.emplace_back(entry);
    }
  }
  // Both pointer arrays point into the strings of entries and args, so neither vector may change
  // from here until the spawn; each array ends with the null pointer that posix_spawnp requires.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and counts as 128, as one that could not be
  // spawned counts as 127, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The server's programs: pg_config knows where they are installed.
std::string serverBinDir() {
  FILE* p = ::popen("pg_config --bindir", "r");
  if (p == nullptr) throw std::runtime_error("cannot run pg_config");
  char buf[512] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  // A failed read leaves an empty string, which the check below rejects; otherwise the trailing
  // newline must go, because a program name is appended to this path.
  std::string dir = read ? buf : "";
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (dir.empty()) throw std::runtime_error("pg_config --bindir gave nothing");
  return dir;
}

// Points KV_TEST_DATABASE_URL elsewhere while it lives.
class ServerRedirect {
 public:
  explicit ServerRedirect(const std::string& url) {
    if (const char* v = std::getenv(kName)) saved_ = v;
    ::setenv(kName, url.c_str(), 1);
  }
  // An unset variable leaves saved_ empty and is unset again, while one that was set to an empty
  // string gets that empty string back.
  ~ServerRedirect() { saved_ ? ::setenv(kName, saved_->c_str(), 1) : ::unsetenv(kName); }
  ServerRedirect(const ServerRedirect&) = delete;
  ServerRedirect& operator=(const ServerRedirect&) = delete;

 private:
  static constexpr const char* kName = "KV_TEST_DATABASE_URL";
  std::optional<std::string> saved_;
};

}  // namespace

OwnCluster::OwnCluster() : OwnCluster(nullptr) {}

std::unique_ptr<OwnCluster> OwnCluster::standbyOf(const OwnCluster& primary) {
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<OwnCluster>(new OwnCluster(&primary));
}

OwnCluster::OwnCluster(const OwnCluster* primary) : port_(freePort()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv-resilience-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    // mkdtemp creates the directory for its caller alone, so under root it must be handed to
    // postgres before pg_basebackup, which then runs as that user, can write there.
    if (primary != nullptr) {
      // scripts/dev-db finds the copied cluster and starts it; -R makes it a standby of the primary.
      if (::getuid() == 0 && run({"chown", "postgres:", dir_}) != 0) throw std::runtime_error("chown failed for " + dir_);
      if (asServer("pg_basebackup", {"-h", "127.0.0.1", "-p", std::to_string(primary->port_), "-U", "postgres", "-D",
                                     dir_, "-R", "-X", "stream", "-c", "fast"}) != 0) {
        throw std::runtime_error("pg_basebackup failed for " + dir_);
      }
    }
    start();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so a half-made cluster is
    // stopped and removed here before the error goes on.
    devDb("stop");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

OwnCluster::~OwnCluster() {
  devDb("stop");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int OwnCluster::devDb(const std::string& verb) {
  // Each verb gets the same directory and port, so that stop reaches the server that start brought
  // up.
  return run({std::string(KV_SOURCE_DIR) + "/scripts/dev-db", verb}, {"KV_DB_DIR=" + dir_, "KV_DB_PORT=" + std::to_string(port_)});
}

void OwnCluster::stop() {
  if (devDb("stop") != 0) throw std::runtime_error("scripts/dev-db stop failed for " + dir_);
}

void OwnCluster::start() {
  if (devDb("start") != 0) throw std::runtime_error("scripts/dev-db start failed for " + dir_);
}

std::string OwnCluster::url() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
}

std::unique_ptr<TestDatabase> OwnCluster::database(int dim) {
  // TestDatabase takes its server from the environment; point it here for the one call.
  const ServerRedirect redirect(url());
  // The database is constructed before redirect is destroyed, and the old variable comes back even
  // if the construction throws. The environment belongs to the whole process, so no other thread
  // may read or change it meanwhile.
  return std::make_unique<TestDatabase>(dim);
}

int OwnCluster::asServer(const std::string& program, std::vector<std::string> args) {
  // As scripts/dev-db does: the server refuses to run as root, so root runs it as postgres.
  std::vector<std::string> command;
  if (::getuid() == 0) command = {"runuser", "-u", "postgres", "--"};
  command.push_back(serverBinDir() + "/" + program);
  command.insert(command.end(), args.begin(), args.end());
  return run(command);
}

void OwnCluster::restart(const std::string& mode) {
  // With -w, pg_ctl waits for the server to come back, and -t 60 limits that to a minute, after
  // which its non-zero status becomes the exception.
  if (asServer("pg_ctl", {"-D", dir_, "-l", dir_ + "/server.log", "-m", mode, "-s", "-w", "-t", "60", "restart"}) != 0) {
    throw std::runtime_error("pg_ctl restart -m " + mode + " failed; see " + dir_ + "/server.log");
  }
}

TestDatabase::Table queryOnce(const std::string& url, const std::string& sql, const std::vector<TestDatabase::Value>& params) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message lives in the connection, so it is copied before PQfinish frees it; a failed
    // connection has to be finished too.
    const std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect: " + message);
  }
  std::vector<const char*> values;
  // An empty parameter becomes a null pointer, which libpq sends as SQL NULL; the others point
  // into params.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* result = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                  nullptr, 0);
  const auto status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    throw std::runtime_error("statement failed: " + sql + ": " + message);
  }
  // A statement that returns no rows has zero tuples and gives an empty table.
  TestDatabase::Table rows(static_cast<std::size_t>(PQntuples(result)));
  for (int r = 0; r < PQntuples(result); ++r) {
    for (int c = 0; c < PQnfields(result); ++c) {
      // PQgetvalue gives an empty string for NULL as well, so PQgetisnull is needed to tell the
      // two apart.
      rows[r].push_back(PQgetisnull(result, r, c) ? TestDatabase::Value() : TestDatabase::Value(PQgetvalue(result, r, c)));
    }
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

}  // namespace kv::test
