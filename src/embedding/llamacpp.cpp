/*
 * Embeds a text with one POST to a llama.cpp server. The text goes out as a small JSON record, and
 * the answer is decoded into items, of which the first one's first row is moved out to the caller.
 * Transport, status, decoding and shape are checked in that order, each step relying on the one
 * before, and the first failure ends the call.
 */
#include "embedding/llamacpp.hpp"

#include <tuple>

#include "http/client.hpp"
#include "json/codec.hpp"

namespace kv::embedding {

namespace {

struct LlamaCppEmbeddingRequest {
  std::string content;
  static constexpr std::string_view jsonName = "llamaCppEmbeddingRequest";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("content", &LlamaCppEmbeddingRequest::content));
  }
};

struct LlamaCppEmbeddingItem {
  std::vector<Vector> embedding;  // rows; the first is the text's vector
  static constexpr std::string_view jsonName = "llamaCppEmbeddingItem";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("embedding", &LlamaCppEmbeddingItem::embedding));
  }
};

}  // namespace

LlamaCppEmbedder::LlamaCppEmbedder(const Settings& settings)
    : endpoint_(settings.llamaCppEndpoint), dim_(settings.dim) {}

boost::asio::awaitable<Result<Vector>> LlamaCppEmbedder::embed(std::string text, TextRole) const {
  // A record of strings only: encoding cannot fail.
  auto body = json::encode(LlamaCppEmbeddingRequest{std::move(text)});
  http::HeaderList headers;
  headers.emplace_back("Content-Type", "application/json");
  auto response = co_await http::post(endpoint_, std::move(*body), std::move(headers), kCallTimeout);
  if (!response) co_return fail(std::move(response.error()));
  // Checked before decoding, so that an error answer is reported by its status and not as bad
  // JSON.
  if (response->status < 200 || response->status > 299) {
    co_return fail("llama.cpp embedding request failed with status " +
                   std::to_string(response->status));
  }
  std::vector<LlamaCppEmbeddingItem> items;
  if (auto decoded = json::decode(response->body, items, {.allowUnknownFields = true}); !decoded) {
    co_return fail(std::move(decoded.error()));
  }
  // Tested from the outside in, since front() on an empty vector is undefined; [], an item with no
  // rows and one with an empty first row all stop here.
  if (items.empty() || items.front().embedding.empty() || items.front().embedding.front().empty()) {
    co_return fail("llama.cpp embedding response is empty");
  }
  auto& row = items.front().embedding.front();
  if (static_cast<std::int64_t>(row.size()) != dim_) {
    co_return fail("embedding dimension mismatch: got " + std::to_string(row.size()) +
                   ", expected " + std::to_string(dim_));
  }
  co_return std::move(row);
}

}  // namespace kv::embedding
