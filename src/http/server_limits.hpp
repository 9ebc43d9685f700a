#pragma once
// What one connection may take of the server. Built once at start-up and handed to
// Server::listen; nothing below reads the environment.
#include <cstddef>

namespace kv::http {

struct ServerLimits {
  // A header block beyond this is refused with 431.
  std::size_t headerBytes = 1 << 20;
  // Bytes a client may send ahead while its request is handled before the connection stops
  // reading (and so stops noticing a disconnect) until the handler is done.
  std::size_t readAheadBytes = 1 << 20;
};

}  // namespace kv::http
