#include "frame/operation_settings.hpp"

#include <string>

#include "base/settings.hpp"

namespace kv::frame {

namespace {

// Lower-cases ASCII letters only, then compares whole words, so an empty or misspelt value means
// off and is not an error.
bool switchedOn(std::string value) {
  for (auto& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

}  // namespace

Result<OperationSettings> readOperationSettings() {
  OperationSettings settings;
  if (switchedOn(envTrimmed("ACCESS_LOG"))) settings.accessLog = http::AccessLog::on;
  auto timeout = readPositive("SHUTDOWN_TIMEOUT", settings.shutdownTimeout);
  if (!timeout) return fail(std::move(timeout.error()));
  return settings;
}

}  // namespace kv::frame
