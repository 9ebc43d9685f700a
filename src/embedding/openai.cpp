/*
 * Embeds a text through an endpoint that speaks the OpenAI embeddings format. Endpoint, key and
 * model are copied from the settings at construction and only read afterwards, so one call leaves
 * nothing behind for the next. A call encodes the request, posts it with the key as a bearer
 * token, and moves the first embedding out of the decoded answer. The first step to fail gives the
 * call its error.
 */
#include "embedding/openai.hpp"

#include <tuple>

#include "http/client.hpp"
#include "json/codec.hpp"

namespace kv::embedding {

namespace {

struct EmbeddingRequest {
  std::string input;
  std::string model;
  // Left out of the JSON when empty; embed() fills it with "float", which asks for plain JSON
  // numbers, the form that EmbeddingData decodes.
  std::string encodingFormat;
  static constexpr std::string_view jsonName = "embeddingRequest";
  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("input", &EmbeddingRequest::input),
        json::field("model", &EmbeddingRequest::model),
        json::fieldOmitEmpty("encoding_format", &EmbeddingRequest::encodingFormat));
  }
};

struct EmbeddingData {
  Vector embedding;
  static constexpr std::string_view jsonName = "embeddingData";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("embedding", &EmbeddingData::embedding));
  }
};

struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
  static constexpr std::string_view jsonName = "embeddingResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("data", &EmbeddingResponse::data));
  }
};

}  // namespace

OpenAIEmbedder::OpenAIEmbedder(const Settings& settings)
    : endpoint_(settings.openAIEndpoint), key_(settings.openAIKey), model_(settings.model) {}

boost::asio::awaitable<Result<Vector>> OpenAIEmbedder::embed(std::string text, TextRole) const {
  // Tested before the text is encoded, so that a missing key costs no request.
  if (key_.empty()) co_return fail("OPENAI_API_KEY is not set");
  // A record of strings only: encoding cannot fail.
  auto body = json::encode(EmbeddingRequest{std::move(text), model_, "float"});
  http::HeaderList headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Authorization", "Bearer " + key_);
  auto response =
      co_await http::post(endpoint_, std::move(*body), std::move(headers), kCallTimeout);
  if (!response) co_return fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return fail("embedding request failed with status " + std::to_string(response->status));
  }
  EmbeddingResponse decodedBody;
  if (auto decoded = json::decode(response->body, decodedBody, {.allowUnknownFields = true});
      !decoded) {
    co_return fail(std::move(decoded.error()));
  }
  // The order matters: front() may be called only once data is known to hold an element.
  if (decodedBody.data.empty() || decodedBody.data.front().embedding.empty()) {
    co_return fail("embedding response is empty");
  }
  co_return std::move(decodedBody.data.front().embedding);
}

}  // namespace kv::embedding
