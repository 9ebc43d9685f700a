#pragma once
// The bytes of an answer on the wire.
#include <string>

#include "http/message.hpp"

namespace kv::http {

// The status line, the handler's headers, then Connection (when it closes, or keeps an HTTP/1.0
// connection open), Date and Content-Length, and the body unless the request was HEAD.
std::string serializeResponse(const Response& res, bool http11, bool headRequest, bool close);

// An answer the connection gives itself when the request cannot be read, before it closes:
// "HTTP/1.1 400 Bad Request" with the status line's text (protocolErrorText, "400 Bad Request")
// as a plain-text body.
std::string protocolErrorResponse(unsigned status);
std::string protocolErrorText(unsigned status);

}  // namespace kv::http
