#pragma once
// The process's one logger: whole lines on standard error, each "YYYY/MM/DD HH:MM:SS message" in
// local time. Safe to call from any thread; each line is written with a single write.
#include <string_view>

namespace kv {

void logLine(std::string_view message);

}  // namespace kv
