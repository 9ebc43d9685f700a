#pragma once
// GET /openapi.json: the OpenAPI 3.1 description of every route, built into the binary from
// openapi.json. tests/python/openapi_document checks it against the route table and the JSON records.
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kv::openapi {

// openapi.json's bytes as in the file, with the placeholder @VERSION@ in info.version.
std::string_view documentTemplate();

// GET and HEAD: 200 with the document as application/json, info.version set to version. Any other
// method: 405 with an empty body. No key is needed; the answer is the same for every request.
http::ImmediateHandler handleOpenApiDocument(std::string_view version);

}  // namespace kv::openapi
