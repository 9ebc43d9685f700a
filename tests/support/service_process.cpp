/*
 * Runs a service binary as a child whose standard error flows into a pipe, and talks HTTP to it
 * over plain sockets. The waits poll with short sleeps, draining the pipe into log_ or reaping the
 * child into status_; once status_ is set, the pid is not waited for or signalled again. A port of
 * 0 means "not known yet" and is resolved from the start-up line in the log before the first
 * health request. The request helpers send bytes and hand the growing reply to parseResponse until
 * it is complete.
 */
#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kv::test {

using Clock = std::chrono::steady_clock;

// Binds to port 0 so that the kernel picks a port, reads the number back and lets it go. Nothing
// reserves the port afterwards, so the caller should bind it soon.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServiceProcess::ServiceProcess(Env env, std::string binary, std::optional<std::size_t> descriptorLimit)
    : env_(std::move(env)), binary_(std::move(binary)), descriptorLimit_(descriptorLimit) {
  // The child sees nothing but env_, so these few variables are copied from the test's own
  // environment; an entry the caller gave wins.
  for (const char* name : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v && !env_.contains(name)) env_[name] = v;
  }
  if (!env_.contains("PORT")) env_["PORT"] = "0";
  // With PORT=8080 the port is known here and waitPort returns at once; with 0 it has to read the
  // log.
  port_ = std::atoi(env_["PORT"].c_str());
  spawn();
}

// Arguments, environment and limit are built before the fork, so the child makes only system
// calls: another thread could have held the allocator's lock at that moment.
void ServiceProcess::spawn() {
  int pipeFds[2];
  // Both ends close at exec, while the copy that dup2 puts on standard error stays open. Without
  // the flag, other children could hold the write end and delay end-of-file.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> entries;
  for (const auto& [k, v] : env_) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into entries, which must not grow from here on, as that could move the
  // strings.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {binary_.data(), nullptr};
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  // Capped at the hard limit, because a soft limit above it makes setrlimit fail.
  if (descriptorLimit_) descriptors.rlim_cur = std::min<rlim_t>(*descriptorLimit_, descriptors.rlim_max);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::execve(binary_.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Made non-blocking so that log() can take what is there and return.
  stderrFd_ = pipeFds[0];
  ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

bool ServiceProcess::waitPort(Clock::time_point end) {
  static constexpr std::string_view kStartup = "Korvane API listening on :";
  while (port_ == 0) {
    const std::string text = log();
    if (const auto at = text.find(kStartup); at != std::string::npos) {
      const auto digits = at + kStartup.size();
      // Without this check a partial read ending in ":54" of port 54321 would give port 54.
      if (text.find('\n', digits) != std::string::npos) {  // the whole line is in
        port_ = std::atoi(text.c_str() + digits);
        break;
      }
    }
    if (waitExit(std::chrono::milliseconds(0)) || Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ServiceProcess::port() {
  waitPort(Clock::now() + std::chrono::seconds(30));
  return port_;
}

ServiceProcess::~ServiceProcess() {
  kill();
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

void ServiceProcess::kill() {
  // A set status_ means the child is already reaped and its pid may belong to another process.
  // This also makes repeated calls harmless.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // A signal is reported the shell's way: exit code 3 stays 3, SIGKILL (9) becomes 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
}

std::string ServiceProcess::log() {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(stderrFd_, buf, sizeof buf);
    // An empty pipe gives -1 and a pipe with no writer left gives 0; either way the text gathered
    // so far is the answer.
    if (n <= 0) break;
    log_.append(buf, static_cast<std::size_t>(n));
  }
  return log_;
}

bool ServiceProcess::waitLog(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for text that came during the final sleep or when the deadline was zero.
  return log().find(text) != std::string::npos;
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Tested after waitpid, so a zero deadline still makes one non-blocking check, which the other
    // waits rely on.
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Collects what the child wrote just before it exited.
  log();
  return status_;
}

bool ServiceProcess::waitReady(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  // Shares one end time with the loop below, so finding the port uses up part of the same
  // deadline.
  if (!waitPort(end)) return false;
  while (Clock::now() < end) {
    if (waitExit(std::chrono::milliseconds(0))) return false;
    auto r = request(port_, "GET", "/health");
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

// Keeps no state between calls: the caller passes all bytes from the start again as more arrive.
// Once the header block is complete, out holds the status and headers even when the result is
// false, and rawRequest depends on that.
bool parseResponse(const std::string& bytes, HttpResponse& out, std::size_t* consumed) {
  const auto headerEnd = bytes.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  out = HttpResponse{};
  std::size_t lineEnd = bytes.find("\r\n");
  out.statusLine = bytes.substr(0, lineEnd);
  // "HTTP/1.1 " takes 9 characters and the code 3 more, hence the minimum of 12.
  if (out.statusLine.size() >= 12) out.status = std::atoi(out.statusLine.c_str() + 9);
  std::size_t pos = lineEnd + 2;
  while (pos < headerEnd) {
    const std::size_t e = bytes.find("\r\n", pos);
    const std::string line = bytes.substr(pos, e - pos);
    // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value.
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  std::size_t bodyStart = headerEnd + 4;
  if (auto te = out.header("Transfer-Encoding"); te && *te == "chunked") {
    std::size_t p = bodyStart;
    for (;;) {
      const std::size_t e = bytes.find("\r\n", p);
      if (e == std::string::npos) return false;
      const std::size_t size = std::stoul(bytes.substr(p, e - p), nullptr, 16);
      // For "5\r\nhello\r\n" at p = 0, e is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed; the next
      // chunk then starts at 10.
      if (bytes.size() < e + 2 + size + 2) return false;
      if (size == 0) {
        p = e + 4;
        break;
      }
      out.body += bytes.substr(e + 2, size);
      p = e + 2 + size + 2;
    }
    out.raw = bytes.substr(0, p);
    if (consumed) *consumed = p;
    return true;
  }
  // Stays 0 for 1xx, 204 and 304, which have no body; another status without a length cannot be
  // known to be complete.
  std::size_t length = 0;
  if (auto cl = out.header("Content-Length")) {
    length = std::stoul(*cl);
  } else if (out.status != 204 && out.status != 304 && out.status >= 200) {
    return false;  // read until close
  }
  if (bytes.size() < bodyStart + length) return false;
  out.body = bytes.substr(bodyStart, length);
  out.raw = bytes.substr(0, bodyStart + length);
  if (consumed) *consumed = bodyStart + length;
  return true;
}

int connectLoopback(int port) {
  // Close-on-exec keeps a service spawned meanwhile from inheriting the socket and holding the
  // connection open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpResponse> rawRequest(int port, const std::string& bytes,
                                       std::chrono::milliseconds deadline) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange, as the server may have answered before it stopped
    // reading. MSG_NOSIGNAL turns a closed peer into this error instead of a SIGPIPE.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  HttpResponse out;
  const auto end = Clock::now() + deadline;
  bool closed = false;
  while (Clock::now() < end) {
    if (parseResponse(in, out)) break;
    pollfd p{fd, POLLIN, 0};
    // Waits 50 ms at most, so the deadline is looked at again even on a silent connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (parseResponse(in, out)) return out;
  if (closed && in.find("\r\n\r\n") != std::string::npos) {
    // A response without a length, delimited by the close.
    const auto headerEnd = in.find("\r\n\r\n");
    HttpResponse partial;
    // Called for the status and headers it leaves in partial; its result does not matter. A reply
    // that the close cut short of its Content-Length also comes back this way, with the bytes that
    // arrived.
    parseResponse(in.substr(0, headerEnd + 4) + "", partial);
    partial.body = in.substr(headerEnd + 4);
    partial.raw = in;
    return partial;
  }
  return std::nullopt;
}

// Returns the bytes unparsed: what has arrived by the deadline if the server keeps the connection
// open, and an empty string if no connection was made.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds deadline) {
  const int fd = connectLoopback(port);
  std::string in;
  if (fd >= 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  return in;
}

std::optional<HttpResponse> request(int port, const std::string& method, const std::string& target,
                                    const std::map<std::string, std::string>& headers,
                                    const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // These methods state a length even for an empty body, so the server knows that nothing follows.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return rawRequest(port, req);
}

}  // namespace kv::test
