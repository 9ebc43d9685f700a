#pragma once
// The two handlers without dependencies: /health and the 501 of /db/query.
#include "http/message.hpp"

namespace kv::frame {

http::Handler handleHealth();
http::Handler handleNotImplemented();

}  // namespace kv::frame
