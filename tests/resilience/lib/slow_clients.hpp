#pragma once
// Clients that hold connections to the service on 127.0.0.1 without ever completing a request:
// half send nothing, half one byte of a header right after connecting and then one every
// interval (a header that never ends). A
// connection the service closes is opened again at the client's next tick, so the pressure lasts.
// They run on a thread of their own from construction until stop() or destruction, which close
// every connection.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace kv::test {

class SlowClients {
 public:
  struct Figures {
    std::size_t opened = 0;          // connections opened, the first ones included
    std::size_t closedByService = 0; // of them, closed by the service
    std::size_t bytesSent = 0;
  };

  SlowClients(int port, std::size_t count, std::chrono::milliseconds interval);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections open on the clients' side at this moment.
  std::size_t open() const { return open_.load(); }
  // Stops the clients, closes their connections and gives what they saw.
  Figures stop();

 private:
  void run(int port, std::size_t count, std::chrono::milliseconds interval);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  Figures figures_;
  std::thread thread_;
};

}  // namespace kv::test
