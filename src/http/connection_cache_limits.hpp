#pragma once
// How many outbound connections the cache keeps and for how long: apart from the cache itself,
// so that the start-up's count of descriptors can leave room for them without its headers.
#include <chrono>
#include <cstddef>

namespace kv::http {

inline constexpr std::size_t kMaxIdlePerOrigin = 8;
// Below the 5 s after which llama.cpp's server closes an idle connection, so that the service
// rarely sends on a connection the server is closing at that moment.
inline constexpr std::chrono::seconds kIdleLimit{4};

}  // namespace kv::http
