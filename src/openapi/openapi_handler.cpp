/*
 * Puts the version into the built-in API description once, when the handler is made, and answers
 * each request from that text.
 */
#include "openapi/openapi_handler.hpp"

#include <memory>

#include "frame/envelope.hpp"

namespace kv::openapi {

http::ImmediateHandler handleOpenApiDocument(std::string_view version) {
  std::string text(documentTemplate());
  constexpr std::string_view kPlaceholder = "@VERSION@";
  if (const auto at = text.find(kPlaceholder); at != std::string::npos) text.replace(at, kPlaceholder.size(), version);
  // Shared and const, so copies of the handler use one text and no request can change it.
  auto document = std::make_shared<const std::string>(std::move(text));
  return [document](http::Request& req, http::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return frame::writeEmpty(res, 405);
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = *document;
  };
}

}  // namespace kv::openapi
