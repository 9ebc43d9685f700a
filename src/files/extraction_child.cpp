/*
 * Runs one extraction in a process of its own: parse the arguments, set the limits, read all of
 * standard input, extract, and write one JSON answer. The limits come before the input, so that
 * reading and parsing both run under them. The exit status tells how far it got: 2 for bad
 * arguments, 3 for limits that could not be set, 4 for an answer not encoded or written, 0 for an
 * answer delivered.
 */
#include "files/extraction_child.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>

#include "files/extract.hpp"

namespace kv::files {
namespace {

// The whole string must be a decimal number: "", "12x" and "-1" all give nothing.
std::optional<std::uint64_t> number(const char* text) {
  std::string_view s(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool bound(int resource, rlim_t value) {
  const rlimit limit{value, value};
  return setrlimit(resource, &limit) == 0;
}

bool boundSelf(std::uint64_t cpuSeconds, std::uint64_t memoryBytes) {
  // The soft CPU limit sends SIGXCPU, which ends the process; the hard one a second later is
  // SIGKILL, for a parser that would catch the first.
  const rlimit cpu{cpuSeconds, cpuSeconds + 1};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
#if !defined(__SANITIZE_ADDRESS__)
  if (!bound(RLIMIT_AS, memoryBytes)) return false;
#else
  (void)memoryBytes;  // bounded by hard_rss_limit_mb, set by the parent
#endif
  return bound(RLIMIT_CORE, 0) && bound(RLIMIT_NOFILE, 64);
}

std::string readAll(int fd) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

bool writeAll(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the rest is sent in further turns; a signal's
  // interruption is simply retried.
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int runExtractionChild(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 4) return 2;
  // argv starts after the flag, so argv[0] is the format's name and not the program's.
  const auto format = formatNamed(argv[0]);
  const auto pages = number(argv[1]);
  const auto cpu = number(argv[2]);
  const auto memory = number(argv[3]);
  if (!format || !pages || !cpu || !memory) return 2;
  if (!boundSelf(*cpu, *memory)) return 3;
  const std::string bytes = readAll(STDIN_FILENO);
  ChildAnswer answer;
  auto text = extract(*format, bytes, static_cast<std::int64_t>(*pages));
  if (text) {
    answer.text = std::move(*text);
  } else {
    // A refused file is still an answer: it is written like a text, and the process exits 0.
    answer.refusal = text.error().message;
  }
  const auto encoded = json::encode(answer);
  if (!encoded || !writeAll(STDOUT_FILENO, *encoded)) return 4;
  return 0;
}

}  // namespace kv::files
