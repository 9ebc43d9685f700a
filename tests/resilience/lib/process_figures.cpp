/*
 * Counts the entries of a process's fd directory and picks the memory lines out of its status
 * file, both under /proc, failing as a whole if either source cannot be read.
 */
#include "process_figures.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kv::test {

ProcessFigures figuresOf(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessFigures figures;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++figures.openFds;
  }
  std::ifstream status(proc / "status");
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // The number is in kB after padding: "VmRSS:   49356 kB" gives 49356, which describe prints
      // as 48.2 MiB.
      figures.rssKiB = std::stoul(line.substr(6));
      found = true;
    }
    if (line.starts_with("VmHWM:")) figures.peakRssKiB = std::stoul(line.substr(6));
  }
  // A process that has exited but is not yet reaped still has a status file, but without VmRSS, so
  // a missing line also counts as gone.
  if (ec || !found) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
  return figures;
}

std::string describe(const ProcessFigures& figures) {
  char rss[32];
  std::snprintf(rss, sizeof rss, "%.1f MiB", static_cast<double>(figures.rssKiB) / 1024);
  return std::to_string(figures.openFds) + " fds, " + rss;
}

}  // namespace kv::test
