#pragma once
// A request refused, as a value: the checks of a handler return it instead of writing the answer
// themselves, and the handler writes it once, at its edge (writeRefusal).
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "frame/envelope.hpp"
#include "http/message.hpp"

namespace kv::frame {

struct Refusal {
  enum class Form {
    envelope,    // {"error":message,"code":code}
    empty,       // the status with an empty body (a method the route does not take)
    unanswered,  // the body could not be read: the connection answers the request itself
  };
  unsigned status = 0;
  std::string code;
  std::string message;
  Form form = Form::envelope;
};

inline unexpected<Refusal> refuse(unsigned status, std::string_view code, std::string message) {
  return unexpected<Refusal>(Refusal{status, std::string(code), std::move(message)});
}
// 400 invalid_request: the refusal of a request its route's rules do not admit.
inline unexpected<Refusal> refuseInvalid(std::string message) { return refuse(400, "invalid_request", std::move(message)); }
inline unexpected<Refusal> refuseEmpty(unsigned status) {
  return unexpected<Refusal>(Refusal{status, {}, {}, Refusal::Form::empty});
}

void writeRefusal(http::Response& res, const Refusal& refusal);

// decodeJSON's reading and decoding, with its refusals as values.
template <class T>
boost::asio::awaitable<Result<void, Refusal>> readJSON(http::Request& req, T& target) {
  const http::BodyRead read = co_await req.readBody();
  if (read == http::BodyRead::tooLarge) co_return refuse(413, "body_too_large", "request body is too large");
  if (read == http::BodyRead::failed) co_return unexpected<Refusal>(Refusal{0, {}, {}, Refusal::Form::unanswered});
  auto decoded = json::decode(req.body, target);
  if (!decoded) co_return refuseInvalid(std::move(decoded.error().message));
  co_return Result<void, Refusal>();
}

// Reads the request body (it is read only now, http::Request::readBody) and fills target from it
// by the request rules (first value only, unknown members refused). Gives false when the caller
// is to stop, its refusal written: 400 invalid_request with the decoder's message, 413
// body_too_large for a body beyond the server's bound; nothing for a body that could not be read,
// which the connection answers itself.
template <class T>
boost::asio::awaitable<bool> decodeJSON(http::Request& req, http::Response& res, T& target) {
  auto read = co_await readJSON(req, target);
  if (!read) writeRefusal(res, read.error());
  co_return read.has_value();
}

}  // namespace kv::frame
