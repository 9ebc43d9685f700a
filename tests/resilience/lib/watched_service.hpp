#pragma once
// The service binary under load: its standard error is read all the time (a full pipe would block
// the service's logger, and with it the requests under test, after a few hundred search lines),
// and the figures of its process are at hand. Thread-safe: a drain thread shares the process
// with the test's threads under one mutex.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "process_figures.hpp"
#include "service_process.hpp"

namespace kv::test {

class WatchedService {
 public:
  // Starts the binary with the environment (and a descriptor limit of its own, when given) and
  // waits until /health answers; throws std::runtime_error with the log when it does not.
  explicit WatchedService(Env env, std::optional<std::size_t> descriptorLimit = std::nullopt);
  ~WatchedService();
  WatchedService(const WatchedService&) = delete;
  WatchedService& operator=(const WatchedService&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // False once the process has exited.
  bool alive();
  // Everything the process has written to standard error so far.
  std::string log();
  ProcessFigures figures() const { return figuresOf(pid_); }

 private:
  std::mutex mutex_;
  ServiceProcess process_;
  int port_;
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// Starts the service once against the database, so that it creates its api_keys table: services
// started side by side on a fresh database race in CREATE TABLE IF NOT EXISTS, which PostgreSQL
// does not make safe against itself, and some then fail to start. Throws when the start fails.
void createKeyTable(const std::string& databaseUrl);

// The service's environment with the AddressSanitizer quarantine kept small, so that its resident
// memory shows what the service holds rather than the freed blocks that ASan holds back (no effect
// on a build without ASan).
Env withSmallQuarantine(Env env);

}  // namespace kv::test
