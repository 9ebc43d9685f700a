/*
 * Runs the stub server as a child process and drives it over its control interface. The
 * constructor forks and executes the binary with its stdout on a pipe, then blocks until the first
 * line names the listening port. That port feeds baseURL and the control calls, which turn a
 * missing response or an unexpected status into an exception. The child belongs to the object, and
 * the destructor kills and reaps it.
 */
#include "stub_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "service_process.hpp"

namespace kv::test {

namespace {

// Reads the first line the child writes, within the deadline.
std::string readFirstLine(int fd, std::chrono::milliseconds deadline) {
  // The deadline is fixed once, so a child that writes slowly in pieces cannot extend the wait by
  // restarting it.
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll returns to the deadline check at the top of the loop
    // instead of ending the wait early.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file arrives here when the child exits without a newline, so a failed start is
    // noticed at once rather than after the full deadline.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Without a newline, find gives npos and the whole partial text is returned, which the
  // constructor can then quote in its error.
  return line.substr(0, line.find('\n'));
}

std::optional<HttpResponse> control(int port, const std::string& method, const std::string& target,
                                    const std::string& body = "") {
  return request(port, method, target, {{"Content-Type", "application/json"}}, body);
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    // Sizes are compared first because strncasecmp looks at no more than the given length:
    // "Content" would otherwise match "Content-Type".
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

StubEmbeddingServer::StubEmbeddingServer(Options options) : tls_(!options.tlsCert.empty()) {
  std::vector<std::string> args = {KV_STUB_BINARY, "--port", std::to_string(options.port), "--dim",
                                   std::to_string(options.dim)};
  if (tls_) args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
  // argv points into the strings of args, so args must not change from here until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Both pipe ends close on exec, but the copy dup2 makes on stdout does not inherit that flag and
  // stays open in the stub.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end by now; while that was open, the read could not see
  // end of file if the child died.
  const std::string line = readFirstLine(out[0], std::chrono::seconds(30));
  ::close(out[0]);
  constexpr std::string_view prefix = "listening 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("stub-embedding-server did not start: \"" + line + "\"");
  }
  port_ = std::stoi(line.substr(prefix.size()));
}

StubEmbeddingServer::~StubEmbeddingServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string StubEmbeddingServer::baseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void StubEmbeddingServer::behave(const StubBehaviour& behaviour) {
  auto r = control(port_, "POST", "/_control", *json::encode(behaviour));
  if (!r || r->status != 204)
    throw std::runtime_error("stub refused the behaviour: " + (r ? r->body : ""));
}

void StubEmbeddingServer::reset() {
  auto r = control(port_, "POST", "/_reset");
  if (!r || r->status != 204) throw std::runtime_error("stub reset failed");
}

std::vector<StubRequest> StubEmbeddingServer::requests() {
  auto r = control(port_, "GET", "/_requests");
  std::vector<StubRequest> out;
  if (!r || r->status != 200 || !json::decode(r->body, out)) {
    throw std::runtime_error("stub requests unreadable: " + (r ? r->body : ""));
  }
  return out;
}

}  // namespace kv::test
