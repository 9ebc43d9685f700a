/*
 * Builds the stamped line in full before writing it, so that its parts are not sent separately.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace kv {

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message) += '\n';
  std::size_t written = 0;
  // A short write continues from where it stopped; an error or a zero result drops the rest of the
  // line.
  while (written < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (w <= 0) return;
    written += static_cast<std::size_t>(w);
  }
}

}  // namespace kv
