#pragma once
// A PostgreSQL cluster of the test's own: scripts/dev-db with a temporary data directory and a
// free port, which the test may restart and whose sessions it may end without disturbing the
// shared test cluster. Stopped and removed on destruction. Not thread-safe.
#include <memory>
#include <string>
#include <vector>

#include "test_database.hpp"

namespace kv::test {

class OwnCluster {
 public:
  // Throws std::runtime_error when the cluster does not start.
  OwnCluster();
  // A hot standby of the primary, made with pg_basebackup -R (streaming replication from it),
  // with a directory and port of its own, started. Throws when it does not start.
  static std::unique_ptr<OwnCluster> standbyOf(const OwnCluster& primary);
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  std::string url() const;
  int port() const { return port_; }
  // A fresh database on this cluster with the chunk table for the dimension.
  std::unique_ptr<TestDatabase> database(int dim);
  // pg_ctl restart in the given shutdown mode ("fast", "immediate"), as the server's own user;
  // returns once the server accepts connections again. Throws when it does not.
  void restart(const std::string& mode);
  // scripts/dev-db stop (fast shutdown) and start, which returns once the server accepts
  // connections. Throw when the script fails.
  void stop();
  void start();

 private:
  explicit OwnCluster(const OwnCluster* primary);
  int devDb(const std::string& verb);
  // Runs one of the server's programs (pg_ctl, pg_basebackup) as the server's own user.
  int asServer(const std::string& program, std::vector<std::string> args);

  std::string dir_;
  int port_;
};

// Runs one statement on a connection of its own that it closes again, so that it works across
// restarts of the server. Throws std::runtime_error with the server's message.
TestDatabase::Table queryOnce(const std::string& url, const std::string& sql,
                              const std::vector<TestDatabase::Value>& params = {});

}  // namespace kv::test
