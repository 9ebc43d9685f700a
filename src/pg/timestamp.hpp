#pragma once
// A point in time as PostgreSQL's timestamptz holds it: microseconds since 1970-01-01 00:00:00
// UTC. The text forms here are the ones that cross the wire in text format (DateStyle ISO).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::pg {

struct Timestamp {
  std::int64_t micros = 0;  // since the Unix epoch, UTC

  static Timestamp now();
  static Timestamp fromTimePoint(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point toTimePoint() const;

  friend bool operator==(Timestamp, Timestamp) = default;
};

// "2024-05-06 07:08:09.123456+00:00": UTC with an explicit offset and always six fraction digits;
// years before 1 are written the server's way, with " BC".
std::string formatTimestamp(Timestamp t);

// Reads the server's ISO output in any session time zone: "2024-05-06 12:38:09.5+05:30",
// "1999-12-31 16:00:00-08", offsets with seconds ("+00:53:28"), a "T" instead of the space, and
// " BC". Fails on anything else, including "infinity".
Result<Timestamp> parseTimestamp(std::string_view text);

}  // namespace kv::pg
