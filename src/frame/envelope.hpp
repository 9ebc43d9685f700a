#pragma once
// The response envelope: every JSON answer goes through writeJSON, every refusal through
// writeError (refusal.hpp: refusals as values, and the request body's reading).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/message.hpp"
#include "json/codec.hpp"

namespace kv::frame {

struct ErrorResponse {
  std::string error;
  std::string code;
  static constexpr std::string_view jsonName = "ErrorResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("error", &ErrorResponse::error),
                           json::field("code", &ErrorResponse::code));
  }
};

// The body sent when a response cannot be encoded (a NaN or an infinity in it).
inline constexpr std::string_view kEncodeFailedBody =
    R"({"error":"failed to encode response","code":"encode_failed"})";

// Logs "writeJSON failed: <cause>" with the connection's cause.
void logWriteJSONFailure(const std::string& cause);

// Sets Content-Type "application/json" and the encoded value as the whole body with the status;
// an encoding failure answers 500 with kEncodeFailedBody instead. A failure to send the encoded
// body is logged as "writeJSON failed: <cause>".
template <class T>
void writeJSON(http::Response& res, unsigned status, const T& value) {
  res.setHeader("Content-Type", "application/json");
  auto text = json::encode(value);
  if (!text) {
    res.status = 500;
    res.body = std::string(kEncodeFailedBody);
    res.onSendFailure = nullptr;
    return;
  }
  res.status = status;
  res.body = std::move(*text);
  res.onSendFailure = logWriteJSONFailure;
}

void writeError(http::Response& res, unsigned status, std::string_view code, std::string_view message);

// Answers 400 invalid_request with the message: the refusal of a request its route's rules do
// not admit.
void writeInvalidRequest(http::Response& res, std::string_view message);

// A bare answer with an empty body and no content type (405, 404 of the admin routes).
void writeEmpty(http::Response& res, unsigned status);

}  // namespace kv::frame
