#pragma once
// Starts the built service binary as a child process with a chosen environment, captures its
// standard error, and stops it on destruction.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

using Env = std::map<std::string, std::string>;

// The admin key that the tests start their services with, where a case needs no key of its own.
inline constexpr const char* kAdminKey = "admin-secret";

// A TCP port on 127.0.0.1 that was free a moment ago (for servers that cannot take port 0).
int freePort();

class ServiceProcess {
 public:
  // env replaces the whole environment of the child (PATH and TZ are passed through unless given).
  // With a "PORT" entry missing, the service is started with PORT=0 and takes a free port, which
  // it names in its start-up line. A descriptor limit, when given, is the child's own (its soft
  // RLIMIT_NOFILE); the child otherwise inherits the test's.
  explicit ServiceProcess(Env env, std::string binary = KV_SERVICE_BINARY,
                          std::optional<std::size_t> descriptorLimit = std::nullopt);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The port the service listens on; with a port of its choosing, waits (at most 30 s) for the
  // start-up line that names it, and gives 0 when the process exits first.
  int port();
  // Waits until /health answers; false when the process exits or the deadline passes first. The
  // deadlines of these waits only matter when the awaited thing never comes: they are generous,
  // so that a start on a loaded 2-core machine (several services at once, under the sanitizers)
  // still counts.
  bool waitReady(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Waits for the process to exit and gives its exit status, or none after the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds deadline);
  // Everything the process has written to standard error so far.
  std::string log();
  // Polls the log until it contains the text.
  bool waitLog(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void spawn();
  // Reads the port from the start-up line; false when the process exits or the deadline passes.
  bool waitPort(std::chrono::steady_clock::time_point end);

  Env env_;
  std::string binary_;
  std::optional<std::size_t> descriptorLimit_;
  pid_t pid_ = -1;
  int port_ = 0;
  int stderrFd_ = -1;
  std::string log_;
  std::optional<int> status_;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  // The first header value with that name (case-insensitive), or none.
  std::optional<std::string> header(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1 when it cannot be made.
int connectLoopback(int port);

// Sends raw bytes to 127.0.0.1:port, reads one response (by Content-Length, chunked encoding, or
// until the server closes) and closes the connection.
std::optional<HttpResponse> rawRequest(int port, const std::string& bytes,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Sends raw bytes and reads everything the server sends until it closes the connection.
std::string rawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Builds and sends one HTTP/1.1 request with Connection: close.
std::optional<HttpResponse> request(int port, const std::string& method, const std::string& target,
                                    const std::map<std::string, std::string>& headers = {},
                                    const std::string& body = "");

// Parses one response from the start of the bytes; false when incomplete.
bool parseResponse(const std::string& bytes, HttpResponse& out, std::size_t* consumed = nullptr);

}  // namespace kv::test
