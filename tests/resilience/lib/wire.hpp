#pragma once
// Raw TCP exchanges with the service on 127.0.0.1 that report how each one ended, which the
// resilience cases judge: an answer, a close without one, or nothing before the deadline. Every
// call is bounded by its deadline and closes its socket on every way out. Thread-safe: calls
// share nothing.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_process.hpp"

namespace kv::test {

// The bytes of one HTTP/1.1 request with an exact Content-Length (for POST, PATCH and PUT always).
std::string httpRequest(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                        bool close = true);

struct Exchange {
  bool connected = false;
  std::string received;         // every byte the server sent
  bool closedByServer = false;  // end of stream or reset before the deadline
  std::chrono::milliseconds elapsed{0};

  // The first response, when one arrived whole.
  std::optional<HttpResponse> response() const;
  // One line for failure messages: how it ended and the start of what came back.
  std::string describe() const;
};

struct ExchangeOptions {
  std::chrono::milliseconds deadline{10000};
  bool halfClose = false;  // shut the sending side once every byte is out (the body "ends early")
};

// Connects, sends the bytes while reading, and reads until the server closes or the deadline.
Exchange exchange(int port, std::string_view bytes, ExchangeOptions options = {});

// Sends every request on one connection, written while the answers are read, and gives the
// answers that arrived whole within the deadline, in order (fewer on a failure).
std::vector<HttpResponse> pipeline(int port, const std::vector<std::string>& requests,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A connection that the test breaks off at a point of its choosing. Closes on destruction.
class OpenConnection {
 public:
  explicit OpenConnection(int port);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of the bytes (blocking); false when the connection failed.
  bool send(std::string_view bytes);
  // Reads until the text has come, the server closes or the deadline passes; gives what came.
  std::string readUntil(std::string_view text, std::chrono::milliseconds deadline);
  // Reads (and drops) what comes until the server closes; false when it has not within the deadline.
  bool waitClosed(std::chrono::milliseconds deadline);
  // Closes now: with a reset (RST, unread data discarded) or an orderly close (FIN).
  void abort(bool reset);

 private:
  int fd_ = -1;
};

}  // namespace kv::test
