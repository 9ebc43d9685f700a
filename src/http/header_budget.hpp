#pragma once
// The bytes that all connections hold for request header blocks still incomplete, against one
// bound for the whole server: without it each connection may hold up to a header block's limit,
// times the connection cap (1,500 clients that sent 1 MiB each took 1.6 GB). The connection sets
// of every event loop add and take away here and, past the bound, call shed(): the server's
// choice of the connection to close, across its loops (server.cpp). Thread-safe.
#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include "http/server_metrics.hpp"

namespace kv::http {

class HeaderBudget {
 public:
  // `shed` has one connection closed, on whatever thread it runs; none sheds nothing.
  explicit HeaderBudget(std::size_t bound, std::function<void()> shed = {}) : bound_(bound), shed_(std::move(shed)) {}

  void add(std::size_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    ServerMetrics::get().pendingHeaderBytes.add(static_cast<std::int64_t>(bytes));
  }
  void sub(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    ServerMetrics::get().pendingHeaderBytes.sub(static_cast<std::int64_t>(bytes));
  }
  bool over() const { return held() > bound_; }
  void shed() const {
    if (shed_) shed_();
  }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t bound_;
  const std::function<void()> shed_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace kv::http
