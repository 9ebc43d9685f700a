#pragma once
// What a running process holds, read from /proc: its open descriptors and its resident memory.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kv::test {

struct ProcessFigures {
  std::size_t openFds = 0;
  std::size_t rssKiB = 0;      // VmRSS
  std::size_t peakRssKiB = 0;  // VmHWM: the most resident memory so far
};

// Throws std::runtime_error when the process is gone.
ProcessFigures figuresOf(pid_t pid);

// "12 fds, 48.2 MiB" for figure lines and failure messages.
std::string describe(const ProcessFigures& figures);

}  // namespace kv::test
