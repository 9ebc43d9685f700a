#pragma once
// PgBouncer (Debian's) in transaction pooling mode as a child process on a free loopback port, in
// front of a PostgreSQL server that trusts local logins as "postgres", with every database name
// passed through to the server. Stopped (SIGTERM, then SIGKILL) and its files removed on
// destruction. Not thread-safe.
#include <sys/types.h>

#include <string>

#include "service_process.hpp"
#include "test_database.hpp"

namespace kv::test {

class PgBouncer {
 public:
  // serverUrl names the server (its host and port are taken). Throws std::runtime_error when
  // PgBouncer does not accept connections within 30 seconds.
  explicit PgBouncer(const std::string& serverUrl);
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  int port() const { return port_; }
  // The URL of a database of the server, through PgBouncer.
  std::string url(const std::string& database) const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The settings that point a service at the test's database: DATABASE_URL with the database's
// URL, or, when KV_TEST_THROUGH_PGBOUNCER=1 (a suite run a second time behind the pooler), the
// URL through a PgBouncer of the test process's own and DATABASE_PREPARED_STATEMENTS=off.
Env databaseEnv(const TestDatabase& db);

}  // namespace kv::test
