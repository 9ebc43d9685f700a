// /kb/search: the chunks nearest to the query vector by cosine distance, within one collection
// or several, under the client's filter and always under the key's user scope, best first.
#include <cmath>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "embedding/embedder.hpp"
#include "frame/envelope.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/database_identity.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "frame/database.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

constexpr std::int64_t kDefaultTopK = 5;
constexpr std::int64_t kMaxTopK = 50;
constexpr int kFirstFilterPlaceholder = 3;

struct KbSearchRequest {
  std::string query;
  std::vector<double> queryEmbedding;
  std::int64_t topK = 0;
  std::optional<json::Object> filter;
  std::string collection;
  std::vector<std::string> collections;
  static constexpr std::string_view jsonName = "KbSearchRequest";
  static constexpr auto jsonFields() {
    using R = KbSearchRequest;
    return std::make_tuple(json::field("query", &R::query), json::field("query_embedding", &R::queryEmbedding),
                           json::field("top_k", &R::topK), json::field("filter", &R::filter),
                           json::field("collection", &R::collection), json::field("collections", &R::collections));
  }
};

struct KbSearchResult {
  std::string id;
  std::string collection;
  std::string content;
  json::Value metadata;
  double score = 0;
  static constexpr std::string_view jsonName = "KbSearchResult";
  static constexpr auto jsonFields() {
    using R = KbSearchResult;
    return std::make_tuple(json::field("id", &R::id), json::field("collection", &R::collection),
                           json::field("content", &R::content), json::field("metadata", &R::metadata),
                           json::field("score", &R::score));
  }
};

struct KbSearchResponse {
  std::vector<KbSearchResult> results;
  static constexpr std::string_view jsonName = "KbSearchResponse";
  static constexpr auto jsonFields() { return std::make_tuple(json::field("results", &KbSearchResponse::results)); }
};

// The search statement with the compiled condition and the limit's placeholder.
std::string statement(bool oneCollection, const std::string& condition, int limitPlaceholder) {
  std::string sql(oneCollection ? sql::kSearchOneCollectionHead : sql::kSearchCollectionsHead);
  sql += condition;
  sql += sql::kSearchTail;
  sql += std::to_string(limitPlaceholder);
  sql += '\n';
  return sql;
}

// Reads one row; the failure is the row-reading error.
Result<KbSearchResult> readRow(const pg::Row& row, std::string& metadataText) {
  auto id = row.text(0);
  if (!id) return fail(id.error());
  auto collection = row.text(1);
  if (!collection) return fail(collection.error());
  auto content = row.text(2);
  if (!content) return fail(content.error());
  auto metadata = row.json(3);
  if (!metadata) return fail(metadata.error());
  auto distance = row.float8(4);
  if (!distance) return fail(distance.error());
  metadataText = std::move(*metadata);
  const double score = std::isfinite(*distance) ? distanceToSimilarity(*distance) : 0;
  return KbSearchResult{std::move(*id), std::move(*collection), std::move(*content), json::Value(), score};
}

// Stored metadata back as a generic value: an object, or null for a NULL column or a JSON null.
Result<json::Value> readMetadata(const std::string& text) {
  if (text.empty()) return json::Value();
  auto value = json::parseValue(text);
  if (!value) return fail(value.error());
  if (!value->isObject() && !value->isNull()) {
    const char* kind = value->isArray() ? "array" : value->isString() ? "string" : value->isNumber() ? "number" : "bool";
    return fail(std::string("json: cannot unmarshal ") + kind + " into Go value of type map[string]interface {}");
  }
  return value;
}

// Checks in their fixed order; false when an answer has been written.
bool validate(KbSearchRequest& body, http::Response& res) {
  auto invalid = [&](std::string_view message) {
    frame::writeError(res, 400, "invalid_request", message);
    return false;
  };
  if (isBlank(body.query)) return invalid("query is required");
  if (body.topK == 0) body.topK = kDefaultTopK;
  if (body.topK < 1 || body.topK > kMaxTopK) return invalid("top_k must be between 1 and 50");
  const bool one = !isBlank(body.collection);
  if (!one && body.collections.empty()) return invalid("collection or collections is required");
  if (one && !body.collections.empty()) return invalid("collection and collections are mutually exclusive");
  if (one && !validateCollection(body.collection)) return invalid("collection is invalid");
  for (const auto& name : body.collections) {
    if (!validateCollection(name)) return invalid("collections contains invalid value");
  }
  return true;
}

awaitable<void> search(const embedding::EmbeddingSource& embeddings, frame::Database& db, http::Request& req,
                       http::Response& res) {
  co_await logConnectionInfo(db.shared_from_this());
  KbSearchRequest body;
  if (auto ok = frame::decodeJSON(req, body); !ok) {
    co_return frame::writeError(res, 400, "invalid_request", ok.error().message);
  }
  if (!validate(body, res)) co_return;
  const auto [dim, embedder] = embeddings();
  const bool sent = !body.queryEmbedding.empty();
  if (!sent) {
    auto vector = co_await embedder->embed(body.query);
    if (!vector) co_return frame::writeError(res, 400, "embedding_failed", vector.error().message);
    body.queryEmbedding = std::move(*vector);
  }
  if (static_cast<std::int64_t>(body.queryEmbedding.size()) != dim) {
    co_return frame::writeError(res, 400, "invalid_request", "query_embedding must be length " + std::to_string(dim));
  }
  if (auto range = validateVectorValues(body.queryEmbedding, "query_embedding"); sent && !range) {
    co_return frame::writeError(res, 400, "invalid_request", range.error().message);
  }
  const auto* users = permittedUsers(req);
  if (!users) co_return writeForbiddenNoUsers(res);

  const json::Value scope = userScopeFilter(*users);
  const json::Value client = body.filter ? json::Value(std::move(*body.filter)) : json::Value();
  auto filter = buildScopedFilterSQL(body.filter ? &client : nullptr, scope, kFirstFilterPlaceholder);
  if (!filter) co_return frame::writeError(res, 400, "invalid_request", filter.error().message);

  const bool one = !isBlank(body.collection);
  std::vector<pg::Param> params;
  params.reserve(filter->params.size() + 3);
  params.push_back(pg::Param::text(vectorLiteral(body.queryEmbedding)));
  params.push_back(one ? pg::Param::text(body.collection) : pg::Param::textArray(std::span<const std::string>(body.collections)));
  appendFilterParams(params, filter->params);
  params.push_back(pg::Param::int64(body.topK));

  const std::string sql = statement(one, filter->condition, filter->next);
  auto rows = co_await db.query(req, pg::Statement(sql).reading(), std::move(params));
  if (!rows) {
    logLine("kb.search query failed: " + rows.error().message);
    co_return frame::writeError(res, 500, "search_failed", "failed to execute search: " + rows.error().message);
  }
  KbSearchResponse out;
  out.results.reserve(rows->size());
  std::string metadataText;
  for (const auto& row : *rows) {
    auto result = readRow(row, metadataText);
    if (!result) {
      logLine("kb.search scan failed: " + result.error().message);
      co_return frame::writeError(res, 500, "search_failed", "failed to read search results: " + result.error().message);
    }
    auto metadata = readMetadata(metadataText);
    if (!metadata) {
      logLine("kb.search metadata unmarshal failed: " + metadata.error().message);
      co_return frame::writeError(res, 500, "search_failed", "failed to parse search results: " + metadata.error().message);
    }
    result->metadata = std::move(*metadata);
    out.results.push_back(std::move(*result));
  }
  frame::writeJSON(res, 200, out);
}

}  // namespace

frame::DatabaseHandler handleKbSearch(embedding::EmbeddingSource embeddings) {
  return [embeddings = std::move(embeddings)](frame::Database& db, http::Request& req, http::Response& res) {
    return search(embeddings, db, req, res);
  };
}

}  // namespace kv::kb
