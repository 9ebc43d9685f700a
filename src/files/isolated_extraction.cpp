/*
 * Runs a parser in a second process and brings its result back as structured text. The entry point
 * copies the file into anonymous memory, starts the running binary again with that memory as stdin
 * and a pipe as stdout, and reads the JSON answer up to a size bound. One deadline covers both
 * waits, first for the end of the answer and then for the end of the process. The child is then
 * killed if it is still running, and reaped, before its exit is turned into an error or its answer
 * decoded.
 */
#include "files/isolated_extraction.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/extraction_child.hpp"

extern char** environ;

namespace kv::files {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Errors arrive as values instead of exceptions, so in an `||` below the first operation to
// complete, even with an error, ends the race and cancels the other.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it, for an asio object that will close it itself.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A started child, killed and reaped on every way out that has not reaped it.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // The moved-from child no longer owns the process.
  Child(Child&& o) noexcept : pid_(o.pid_), pidfd_(std::move(o.pidfd_)), reaped_(std::exchange(o.reaped_, true)) {}
  Child(const Child&) = delete;
  // Covers early returns and a coroutine destroyed while suspended. The wait blocks, but only
  // until SIGKILL has taken effect.
  ~Child() {
    if (reaped_) return;
    kill();
    reap(0);
  }
  // The descriptor that becomes readable when the child ends, for the caller to own.
  int releasePidfd() { return pidfd_.release(); }
  // Signalling by pid is sound only before reaping: until then the kernel cannot give the number
  // to another process.
  void kill() { ::kill(pid_, SIGKILL); }
  // The exit, when the child has ended (flags 0 waits for it); none while it runs.
  std::optional<siginfo_t> reap(int flags) {
    siginfo_t info{};
    for (;;) {
      const int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | flags);
      if (r == 0) break;
      if (errno != EINTR) return std::nullopt;
    }
    // With WNOHANG, waitid also returns 0 while the child still runs, and si_pid stays 0.
    if (info.si_pid == 0) return std::nullopt;
    reaped_ = true;
    return info;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  // Also true in a moved-from object, so that its destructor leaves the process alone.
  bool reaped_ = false;
};

Result<Fd> fileInMemory(std::string_view content) {
  Fd fd(memfd_create("korvane-file", MFD_CLOEXEC));
  if (fd.get() < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  // A write may take only part of the data, so the loop goes on with the rest; empty content gives
  // an empty file.
  for (std::string_view rest = content; !rest.empty();) {
    const ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("writing the file for extraction: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The child's stdin shares this file offset, so without the rewind it would start reading at the
  // end.
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return fail(std::string("lseek: ") + std::strerror(errno));
  return fd;
}

// The child's environment: nothing of the service's (its secrets stay out) but the sanitizers'
// options, and under AddressSanitizer the memory bound that RLIMIT_AS cannot give there.
std::vector<std::string> childEnvironment([[maybe_unused]] const ExtractionBounds& bounds) {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    // An unset variable is left out, while one set to nothing is passed on as empty.
    bool set = value != nullptr;
    std::string entry = std::string(name) + "=" + (set ? value : "");
#if defined(__SANITIZE_ADDRESS__)
    if (std::string_view(name) == "ASAN_OPTIONS") {
      // Joined with ':' to options already there. The shift turns bytes into MiB: 2 GiB becomes
      // 2048.
      entry += std::string(set && *value ? ":" : "") + "hard_rss_limit_mb=" + std::to_string(bounds.memoryBytes >> 20);
      set = true;
    }
#endif
    if (set) env.push_back(std::move(entry));
  }
  return env;
}

Result<Child> spawnChild(Format format, const ExtractionBounds& bounds, int input, int output) {
  std::vector<std::string> args{"korvane-api",
                                std::string(kExtractionChildFlag),
                                std::string(formatName(format)),
                                std::to_string(bounds.maxPages),
                                std::to_string(bounds.cpuTime.count()),
                                std::to_string(bounds.memoryBytes)};
  std::vector<std::string> env = childEnvironment(bounds);
  // These hold pointers into the strings of args and env, which must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so stdin and stdout survive the exec while the
  // originals close.
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and every signal at its default.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The running binary itself, even when its file has been replaced since it started.
  const int r = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return fail(std::string("starting the extraction process: ") + std::strerror(r));
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // Saved first, because kill and waitpid may overwrite errno.
    const int e = errno;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return fail(std::string("pidfd_open: ") + std::strerror(e));
  }
  return Child(pid, std::move(pidfd));
}

// Reads the child's answer until its end; false when it passes the bound or the read fails.
asio::awaitable<bool> readAnswer(asio::posix::stream_descriptor& pipe, std::string& out, std::size_t most) {
  char buffer[64 * 1024];
  for (;;) {
    const auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), tuple);
    out.append(buffer, n);
    // Checked after each append, so the answer overshoots by at most one buffer, and the caller
    // can recognise the overrun by its size.
    if (out.size() > most) co_return false;
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
  }
}

std::string describeExit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  // Gives the name without its prefix, so 11 reads "signal SIGSEGV"; a signal it does not know is
  // shown by number.
  const char* name = sigabbrev_np(info.si_status);
  return std::string("signal ") + (name ? std::string("SIG") + name : std::to_string(info.si_status));
}

}  // namespace

// With the default 30 s of CPU time this is 65 s.
std::chrono::seconds wallTimeFor(const ExtractionBounds& bounds) { return bounds.cpuTime * 2 + std::chrono::seconds(5); }

asio::awaitable<Result<chunking::StructuredText>> extractIsolated(Format format, std::string_view content,
                                                                  const ExtractionBounds& bounds) {
  auto input = fileInMemory(content);
  if (!input) co_return fail(input.error());
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) co_return fail(std::string("pipe2: ") + std::strerror(errno));
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  auto child = spawnChild(format, bounds, input->get(), writeEnd.get());
  if (!child) co_return fail(child.error());
  input->reset();
  // If the parent kept its copy open, the read would never see end of file.
  writeEnd.reset();  // the child holds the only writer now: its end is the answer's end

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, readEnd.release());
  asio::posix::stream_descriptor exited(executor, child->releasePidfd());
  asio::steady_timer deadline(executor, wallTimeFor(bounds));
  std::string answer;
  const auto finished = co_await (readAnswer(pipe, answer, bounds.maxTextBytes) || deadline.async_wait(tuple));
  bool waited = false;
  if (finished.index() == 0 && std::get<0>(finished)) {
    // The answer is complete once the child has gone; it exits right after writing it.
    const auto ended = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, tuple) || deadline.async_wait(tuple));
    waited = ended.index() == 0 && !std::get<0>(std::get<0>(ended));
  }
  // Taken from the clock, since a cancelled request also ends the waits early and must not be
  // reported as a timeout.
  const bool timedOut = deadline.expiry() <= std::chrono::steady_clock::now();
  const bool tooLarge = answer.size() > bounds.maxTextBytes;
  if (!waited) child->kill();
  // Does not block for long: the child has either ended already or just been sent SIGKILL.
  const auto exit = child->reap(0);
  if (!exit) co_return fail("waiting for the extraction process failed");

  const auto seconds = [](std::chrono::seconds s) { return std::to_string(s.count()); };
  // Comes first because an overrun leads to our own kill, which the later checks would report as a
  // cancellation.
  if (tooLarge) co_return fail("the file's text is larger than " + std::to_string(bounds.maxTextBytes) + " bytes", ErrorKind::invalid);
  // si_status is a signal number only when the child did not exit by itself; a plain exit status
  // could have the same value.
  if (exit->si_code != CLD_EXITED && exit->si_status == SIGXCPU) {
    co_return fail("parsing the file took more than " + seconds(bounds.cpuTime) + " s of CPU time", ErrorKind::invalid);
  }
  if (timedOut && !waited) co_return fail("parsing the file did not finish within " + seconds(wallTimeFor(bounds)) + " s", ErrorKind::invalid);
  if (!waited) co_return fail(Error{"extraction cancelled", ErrorKind::cancelled});
  if (exit->si_code != CLD_EXITED || exit->si_status != 0) {
    co_return fail("the file could not be parsed (the parser stopped: " + describeExit(*exit) + ")", ErrorKind::invalid);
  }
  // The answer carries either a refusal, passed on as the file's fault, or the text; one that has
  // neither or does not decode counts as a failure of the extraction instead.
  ChildAnswer decoded;
  if (auto ok = json::decode(answer, decoded); !ok) co_return fail("the extraction process answered badly: " + ok.error().message);
  if (!decoded.refusal.empty()) co_return fail(decoded.refusal, ErrorKind::invalid);
  if (!decoded.text) co_return fail("the extraction process answered no text");
  co_return std::move(*decoded.text);
}

}  // namespace kv::files
