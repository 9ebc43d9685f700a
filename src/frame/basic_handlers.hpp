#pragma once
// The two handlers without dependencies: /health and the 501 of /db/query.
#include "http/message.hpp"

namespace kv::frame {

http::ImmediateHandler handleHealth();
http::Handler handleNotImplemented();

}  // namespace kv::frame
