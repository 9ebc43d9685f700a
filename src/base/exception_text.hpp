#pragma once
// What an exception caught as an exception_ptr says, for a log line or a failure message.
#include <exception>
#include <string>
#include <string_view>

namespace kv {

// The exception's what(), or the fallback when it is not a std::exception.
inline std::string exceptionText(const std::exception_ptr& e, std::string_view fallback) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return std::string(fallback);
}

}  // namespace kv
