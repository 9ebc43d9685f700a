#include "frame/operation_settings.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "base/log.hpp"
#include "frame/settings.hpp"

namespace kv::frame {

namespace {

bool switchedOn(std::string value) {
  for (auto& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  double scale = 1000;
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with('s')) {
    text.remove_suffix(1);
  } else if (text.ends_with('m')) {
    scale = 60000;
    text.remove_suffix(1);
  }
  // Digits and at most one point: no sign, exponent or spaces.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(number * scale)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(number * scale)));
}

OperationSettings readOperationSettings() {
  OperationSettings settings;
  if (switchedOn(envTrimmed("ACCESS_LOG"))) settings.accessLog = http::AccessLog::on;
  const std::string timeout = envTrimmed("SHUTDOWN_TIMEOUT");
  if (!timeout.empty()) {
    const auto parsed = parseDuration(timeout);
    if (parsed) settings.shutdownTimeout = *parsed;
    else logLine("warning: SHUTDOWN_TIMEOUT " + timeout + " is not a duration; using 10s");
  }
  return settings;
}

}  // namespace kv::frame
