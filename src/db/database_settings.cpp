/*
 * Builds the database settings from environment variables, keeping a field's default when its
 * variable is blank and failing on text it cannot read. The order of the checks decides what can
 * fail. Without a primary URL nothing else is validated, and without a read URL a malformed wait
 * goes unnoticed, but a bad prepared-statement switch fails either way.
 */
#include "db/database_settings.hpp"

#include <algorithm>
#include <charconv>

#include "base/settings.hpp"
#include "base/unicode.hpp"

namespace kv::db {

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The variable as set, or the empty text when it holds only white space.
std::string unlessBlank(const char* name) {
  std::string value = envRaw(name);
  return isBlank(value) ? std::string() : value;
}

}  // namespace

Result<DatabaseSettings> readDatabaseSettings() {
  DatabaseSettings settings;
  settings.url = unlessBlank("DATABASE_URL");
  if (settings.url.empty()) return settings;  // no database: the others do not matter
  settings.readUrl = unlessBlank("DATABASE_READ_URL");

  const std::string prepared = lowerAscii(envTrimmed("DATABASE_PREPARED_STATEMENTS"));
  if (prepared == "off") {
    settings.preparedStatements = false;
  } else if (!prepared.empty() && prepared != "on") {
    return fail("DATABASE_PREPARED_STATEMENTS must be on or off");
  }

  if (settings.readUrl.empty()) return settings;
  const std::string wait = envTrimmed("READ_WAIT_MS");
  if (!wait.empty()) {
    long long ms = 0;
    const auto [end, ec] = std::from_chars(wait.data(), wait.data() + wait.size(), ms);
    // The number must use up the whole text: "250" gives 250 ms, "1.5" stops at the point and
    // fails, and a value too large for long long fails too. Zero passes.
    if (ec != std::errc() || end != wait.data() + wait.size() || ms < 0) {
      return fail("READ_WAIT_MS must be a whole number of milliseconds");
    }
    // A longer wait is cut to the limit, not refused.
    settings.readWait = std::chrono::milliseconds(std::min<long long>(ms, std::chrono::milliseconds(kLongestSetting).count()));
  }
  return settings;
}

}  // namespace kv::db
