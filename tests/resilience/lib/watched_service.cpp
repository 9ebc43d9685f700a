/*
 * Keeps a service process running while a background thread calls its log() about every 10 ms,
 * under the mutex that alive() and log() also take; two free functions prepare the database and
 * the environment for such runs.
 */
#include "watched_service.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kv::test {

WatchedService::WatchedService(Env env, std::optional<std::size_t> descriptorLimit)
    : process_(std::move(env), KV_SERVICE_BINARY, descriptorLimit), port_(0), pid_(process_.pid()) {
  if (!process_.waitReady()) throw std::runtime_error("the service did not start: " + process_.log());
  port_ = process_.port();
  // Started last, so a failed start throws before there is a thread to join, and the set-up above
  // needs no lock.
  drain_ = std::thread([this] {
    while (!stop_) {
      {
        const std::lock_guard lock(mutex_);
        process_.log();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

WatchedService::~WatchedService() {
  stop_ = true;
  drain_.join();
}

bool WatchedService::alive() {
  const std::lock_guard lock(mutex_);
  return !process_.waitExit(std::chrono::milliseconds(0));
}

std::string WatchedService::log() {
  const std::lock_guard lock(mutex_);
  return process_.log();
}

void createKeyTable(const std::string& databaseUrl) {
  ServiceProcess first(Env{{"DATABASE_URL", databaseUrl}});
  if (!first.waitReady()) throw std::runtime_error("the service did not start: " + first.log());
}

Env withSmallQuarantine(Env env) {
  std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  if (env.contains("ASAN_OPTIONS")) options = env["ASAN_OPTIONS"];
  // Appended last because ASan lets a later option win: detect_leaks=0 becomes
  // detect_leaks=0:quarantine_size_mb=1 and so on.
  env["ASAN_OPTIONS"] = options + (options.empty() ? "" : ":") + "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  return env;
}

}  // namespace kv::test
