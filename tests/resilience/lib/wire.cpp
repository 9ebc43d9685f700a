/*
 * Sends raw bytes over loopback sockets and collects what comes back. Reading goes through one
 * poll loop, drive(), whose stop condition the caller supplies: exchange() waits for the close,
 * pipeline() for one parsed answer per request, OpenConnection for a text or the close. Parsing
 * works on the collected bytes, so a partial answer still shows in describe().
 */
#include "wire.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kv::test {

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return -1;
  // Without Nagle's algorithm a small write leaves at once instead of waiting for earlier data to
  // be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Drives one connection: writes `out` while reading into `in`, until `done(in)` holds, the peer
// closes, or the deadline passes. Gives whether the peer closed.
template <class Done>
bool drive(int fd, std::string_view out, bool halfClose, std::string& in, Clock::time_point end, Done done) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool sending = !out.empty();
  if (!sending && halfClose) ::shutdown(fd, SHUT_WR);
  while (!done(in)) {
    // Truncated to whole milliseconds, so less than 1 ms left already counts as the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    // POLLOUT is asked for only while bytes remain; an idle socket is nearly always writable, and
    // poll would return at once in a busy loop.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // With 10000 ms left this waits at most 100; a timeout or an interrupted poll goes back to
    // check the condition and the deadline.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A reset counts as a close by the peer, like an end of stream.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
      if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped reading; what it answered is still to be read
      } else if (n > 0) {
        sent += static_cast<std::size_t>(n);
        if (sent == out.size()) {
          sending = false;
          if (halfClose) ::shutdown(fd, SHUT_WR);
        }
      }
    }
  }
  return false;
}

}  // namespace

std::string httpRequest(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body, bool close) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) out += "Connection: close\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty POST still carries Content-Length: 0, while a GET without a body gets no length
  // field.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

std::optional<HttpResponse> Exchange::response() const {
  HttpResponse r;
  if (parseResponse(received, r)) return r;
  // A head without a length: the body runs to the close (the parser has filled in the head).
  const auto headEnd = received.find("\r\n\r\n");
  // A declared length rules this fallback out: Content-Length: 10 with 4 body bytes before the
  // close is a truncated answer, not a whole one.
  if (!closedByServer || headEnd == std::string::npos || r.header("Content-Length")) return std::nullopt;
  r.body = received.substr(headEnd + 4);
  r.raw = received;
  return r;
}

std::string Exchange::describe() const {
  std::string how = !connected        ? "no connection"
                    : closedByServer ? (received.empty() ? "closed without an answer" : "answered, then closed")
                                     : (received.empty() ? "no answer before the deadline"
                                                         : "answered, left open past the deadline");
  return how + " after " + std::to_string(elapsed.count()) + " ms: \"" + received.substr(0, 300) + "\"";
}

Exchange exchange(int port, std::string_view bytes, ExchangeOptions options) {
  Exchange ex;
  const auto start = Clock::now();
  const int fd = connectTo(port);
  if (fd >= 0) {
    ex.connected = true;
    // The condition never holds, so only the close or the deadline ends the loop; the deadline
    // runs from before the connect, whose time it includes.
    ex.closedByServer =
        drive(fd, bytes, options.halfClose, ex.received, start + options.deadline, [](const std::string&) { return false; });
    ::close(fd);
  }
  ex.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return ex;
}

std::vector<HttpResponse> pipeline(int port, const std::vector<std::string>& requests, std::chrono::milliseconds deadline) {
  std::vector<HttpResponse> answers;
  const int fd = connectTo(port);
  if (fd < 0) return answers;
  std::string out;
  for (const auto& r : requests) out += r;
  std::string in;
  std::size_t parsed = 0;
  // Called after each read; parsed and answers persist between calls, so each answer is taken
  // once. If two answers of 100 bytes and half a third have come, parsed stops at 200 and the
  // third is tried again from there.
  const auto allAnswered = [&](const std::string& bytes) {
    for (;;) {
      if (answers.size() == requests.size()) return true;
      HttpResponse r;
      std::size_t used = 0;
      if (!parseResponse(bytes.substr(parsed), r, &used)) return false;
      parsed += used;
      answers.push_back(std::move(r));
    }
  };
  drive(fd, out, false, in, Clock::now() + deadline, allAnswered);
  allAnswered(in);  // what arrived together with the close
  ::close(fd);
  return answers;
}

OpenConnection::OpenConnection(int port) : fd_(connectTo(port)) {}

OpenConnection::~OpenConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string OpenConnection::readUntil(std::string_view text, std::chrono::milliseconds deadline) {
  std::string in;
  if (fd_ >= 0) {
    drive(fd_, "", false, in, Clock::now() + deadline,
          [text](const std::string& bytes) { return bytes.find(text) != std::string::npos; });
  }
  return in;
}

bool OpenConnection::waitClosed(std::chrono::milliseconds deadline) {
  // A connection that failed to open or was aborted counts as closed.
  if (fd_ < 0) return true;
  std::string in;
  return drive(fd_, "", false, in, Clock::now() + deadline, [](const std::string&) { return false; });
}

void OpenConnection::abort(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering switched on with a zero timeout makes close() send a reset instead of a FIN.
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(fd_);
  // Keeps the destructor from closing the descriptor again, when its number may already belong to
  // another socket.
  fd_ = -1;
}

}  // namespace kv::test
