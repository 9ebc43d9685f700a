/*
 * Turns a connection string into PoolSettings. The pool's own pool_max_conns is cut out first, by
 * one of two scanners chosen by the URL prefix, because PQconninfoParse rejects keywords it does
 * not know. What is left is then parsed by libpq, both to validate it and to read connect_timeout.
 * The preparedStatements and acquireWait settings keep their defaults here.
 */
#include "pg/pool_settings.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "base/ascii.hpp"
#include "pg/errors.hpp"

namespace kv::pg {

namespace {

constexpr std::string_view kMaxConns = "pool_max_conns";

bool isUrl(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

// Removes every pool_max_conns=value item from the query of a URL; gives the last value.
std::optional<std::string> cutFromUrl(std::string& s) {
  const std::size_t q = s.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::optional<std::string> value;
  std::string kept;
  std::size_t start = q + 1;
  for (;;) {
    const std::size_t amp = std::min(s.find('&', start), s.size());
    const std::string_view item = std::string_view(s).substr(start, amp - start);
    const std::size_t eq = item.find('=');
    // Without '=', eq is npos and substr gives the whole item, so a bare pool_max_conns yields an
    // empty value, which parsePoolSettings refuses.
    if (item.substr(0, eq) == kMaxConns) {
      value = std::string(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    } else {
      if (!kept.empty()) kept += '&';
      kept += item;
    }
    if (amp == s.size()) break;
    start = amp + 1;
  }
  // With nothing cut, the string stays exactly as given instead of being rebuilt from kept.
  if (!value) return std::nullopt;
  s.resize(q);
  if (!kept.empty()) s += '?' + kept;
  return value;
}

// Removes every pool_max_conns = value pair from a key=value string, following libpq's rules for
// quoting and escapes; gives the last value. A string that does not follow those rules is left
// alone for libpq to report.
std::optional<std::string> cutFromKeywords(std::string& s) {
  std::optional<std::string> value;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    if (i == s.size()) break;
    const std::size_t keyStart = i;
    while (i < s.size() && !isAsciiSpace(s[i]) && s[i] != '=') ++i;
    const std::string key = s.substr(keyStart, i - keyStart);
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    // A key without '=' ends the scan. A pair cut earlier stays cut, and its value is still
    // returned.
    if (i == s.size() || s[i] != '=') return value;
    ++i;
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    std::string v;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      for (;;) {
        if (i == s.size()) return value;
        const char c = s[i++];
        if (c == '\'') break;
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (c == '\\' && i < s.size()) {
          v += s[i++];
        } else {
          v += c;
        }
      }
    } else {
      while (i < s.size() && !isAsciiSpace(s[i])) {
        const char c = s[i++];
        if (c == '\\' && i < s.size()) {
          v += s[i++];
        } else {
          v += c;
        }
      }
    }
    if (key == kMaxConns) {
      // The white space after the pair goes with it: "host=h pool_max_conns=8 user=u" becomes
      // "host=h user=u".
      std::size_t end = i;
      while (end < s.size() && isAsciiSpace(s[end])) ++end;
      s.erase(keyStart, end - keyStart);
      // The erase moved the rest of the string down to keyStart, so scanning must resume there or
      // it would skip the next pair.
      i = keyStart;
      value = std::move(v);
    }
  }
  return value;
}

}  // namespace

Result<PoolSettings> parsePoolSettings(std::string_view connectionString) {
  PoolSettings settings;
  settings.conninfo = std::string(connectionString);
  const std::optional<std::string> max =
      isUrl(settings.conninfo) ? cutFromUrl(settings.conninfo) : cutFromKeywords(settings.conninfo);
  if (max) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(max->data(), max->data() + max->size(), n);
    // The end check refuses trailing text such as "8x"; an empty value, a sign or an overflow
    // already fails in from_chars, and 0 fails the last test.
    if (ec != std::errc() || end != max->data() + max->size() || n < 1) {
      return fail("cannot parse pool_max_conns: \"" + *max + "\" is not a positive integer");
    }
    settings.maxConns = n;
  } else {
    // hardware_concurrency() may return 0 when the count is unknown; the floor of 4 covers that
    // too.
    settings.maxConns = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  }

  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(settings.conninfo.c_str(), &error);
  if (options == nullptr) {
    // The message must be read before PQfreemem releases it. libpq leaves it null when it ran out
    // of memory.
    Error e = libpqError(error != nullptr ? error : "out of memory");
    PQfreemem(error);
    return fail(std::move(e));
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    // libpq's reading: whole seconds, at least 2; zero or less waits for ever. A value libpq
    // cannot read is left for it to report when connecting.
    int seconds = 0;
    const std::string_view v = o->val;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // "1" becomes 2 seconds and "10" stays 10; "0" and "-5" leave connectTimeout at zero, which
    // means no bound.
    if (ec == std::errc() && end == v.data() + v.size() && seconds > 0) {
      settings.connectTimeout = std::chrono::seconds(std::max(seconds, 2));
    }
  }
  PQconninfoFree(options);
  return settings;
}

}  // namespace kv::pg
