// /kb/search: the chunks that best match the query, within one collection or several, under the
// client's filter and always under the key's user scope, best first: nearest to the query vector
// by cosine distance (mode "vector", the default), best by the full-text ranking of the query text
// ("text"), or by reciprocal rank fusion of both rankings ("hybrid"); with "rerank", that ranking's
// best candidates ordered again by a cross-encoder.
#include <cmath>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "db/database.hpp"
#include "db/session.hpp"
#include "embedding/embedder.hpp"
#include "embedding/reranker.hpp"
#include "embedding/settings.hpp"
#include "frame/envelope.hpp"
#include "frame/refusal.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/database_identity.hpp"
#include "kb/embedding_failure.hpp"
#include "kb/handlers.hpp"
#include "kb/write_failure.hpp"
#include "kb/text_search_bounds.hpp"
#include "kb/request_scope.hpp"
#include "kb/rerank.hpp"
#include "kb/rerank_failure.hpp"
#include "kb/search_statement.hpp"
#include "kb/search_statements.hpp"
#include "kb/vector_index.hpp"
#include "kb/stored_metadata.hpp"
#include "pg/pool.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

constexpr std::int64_t kDefaultTopK = 5;
constexpr std::int64_t kMaxTopK = 50;

struct KbSearchRequest {
  std::string query;
  std::vector<double> queryEmbedding;
  std::int64_t topK = 0;
  std::optional<json::Object> filter;
  std::string collection;
  std::vector<std::string> collections;
  std::optional<std::string> mode;  // absent (or null): vector
  std::optional<double> minScore;
  json::Value rerank;  // null: no reranking
  static constexpr std::string_view jsonName = "KbSearchRequest";
  static constexpr auto jsonFields() {
    using R = KbSearchRequest;
    return std::make_tuple(json::field("query", &R::query), json::field("query_embedding", &R::queryEmbedding),
                           json::field("top_k", &R::topK), json::field("filter", &R::filter),
                           json::field("collection", &R::collection), json::field("collections", &R::collections),
                           json::field("mode", &R::mode), json::field("min_score", &R::minScore),
                           json::field("rerank", &R::rerank));
  }
};

// A row's rank in one leg of a text or hybrid search, from 1: null when the row was not in that
// leg, and left out altogether in vector mode.
using LegRank = std::optional<std::optional<std::int64_t>>;

struct KbSearchResult {
  std::string id;
  std::string collection;
  std::string content;
  json::Value metadata;
  double score = 0;
  LegRank vectorRank;
  LegRank textRank;
  // Reranked only: the cross-encoder's score (also the score), and the row's place and score in
  // the first stage.
  std::optional<double> rerankScore;
  std::optional<std::int64_t> firstStageRank;
  std::optional<double> firstStageScore;
  static constexpr std::string_view jsonName = "KbSearchResult";
  static constexpr auto jsonFields() {
    using R = KbSearchResult;
    return std::make_tuple(json::field("id", &R::id), json::field("collection", &R::collection),
                           json::field("content", &R::content), json::field("metadata", &R::metadata),
                           json::field("score", &R::score), json::fieldOmitEmpty("vector_rank", &R::vectorRank),
                           json::fieldOmitEmpty("text_rank", &R::textRank),
                           json::fieldOmitEmpty("rerank_score", &R::rerankScore),
                           json::fieldOmitEmpty("first_stage_rank", &R::firstStageRank),
                           json::fieldOmitEmpty("first_stage_score", &R::firstStageScore));
  }
};

struct KbSearchResponse {
  std::vector<KbSearchResult> results;
  static constexpr std::string_view jsonName = "KbSearchResponse";
  static constexpr auto jsonFields() { return std::make_tuple(json::field("results", &KbSearchResponse::results)); }
};

Result<LegRank> readRank(const pg::Row& row, int column) {
  if (row.isNull(column)) return LegRank(std::optional<std::int64_t>());
  auto rank = row.int64(column);
  if (!rank) return fail(rank.error());
  return LegRank(*rank);
}

// Reads one row; the failure is the row-reading error. A vector search's fifth column is the
// distance; a text or hybrid search's is the score, followed by the two ranks.
Result<KbSearchResult> readRow(const pg::Row& row, SearchMode mode, std::string& metadataText) {
  auto id = row.text(0);
  if (!id) return fail(id.error());
  auto collection = row.text(1);
  if (!collection) return fail(collection.error());
  auto content = row.text(2);
  if (!content) return fail(content.error());
  auto metadata = row.json(3);
  if (!metadata) return fail(metadata.error());
  auto number = row.float8(4);
  if (!number) return fail(number.error());
  metadataText = std::move(*metadata);
  KbSearchResult result{std::move(*id), std::move(*collection), std::move(*content), json::Value(), *number, {}, {}, {}, {}, {}};
  if (mode == SearchMode::vector) {
    result.score = std::isfinite(*number) ? distanceToSimilarity(*number) : 0;
    return result;
  }
  auto vectorRank = readRank(row, 5);
  if (!vectorRank) return fail(vectorRank.error());
  auto textRank = readRank(row, 6);
  if (!textRank) return fail(textRank.error());
  result.vectorRank = *vectorRank;
  result.textRank = *textRank;
  return result;
}

std::optional<SearchMode> modeOf(const std::optional<std::string>& name) {
  if (!name || *name == "vector") return SearchMode::vector;
  if (*name == "text") return SearchMode::text;
  if (*name == "hybrid") return SearchMode::hybrid;
  return std::nullopt;
}

struct ValidSearch {
  SearchMode mode;
  std::optional<std::int64_t> rerankCandidates;
};

// Checks in their fixed order; the mode and the reranking, or the refusal.
Result<ValidSearch, frame::Refusal> validate(KbSearchRequest& body) {
  const auto invalid = [](std::string message) { return frame::refuseInvalid(std::move(message)); };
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
  const auto mode = modeOf(body.mode);
  if (!mode) return invalid("mode must be vector, text or hybrid");
  if (*mode != SearchMode::vector) {
    if (auto ok = checkTextQuery(body.query); !ok) return invalid(ok.error().message);
  }
  if (body.minScore) {
    if (*mode != SearchMode::vector) return invalid("min_score is only supported in vector mode");
    if (!(*body.minScore >= 0 && *body.minScore <= 1)) return invalid("min_score must be between 0 and 1");
  }
  auto candidates = rerankCandidates(body.rerank, body.topK);
  if (!candidates) return invalid(candidates.error().message);
  return ValidSearch{*mode, *candidates};
}

// The first stage's results ordered by the cross-encoder, the best topK of them.
awaitable<Result<std::vector<KbSearchResult>>> rerank(const std::string& query, std::vector<KbSearchResult> firstStage,
                                                      std::size_t topK) {
  if (firstStage.empty()) co_return firstStage;
  std::vector<std::string> passages;
  passages.reserve(firstStage.size());
  for (const auto& r : firstStage) passages.push_back(r.content);
  auto logits = co_await embedding::rerankLogits(embedding::rerankModel(), query, std::move(passages));
  if (!logits) co_return fail(std::move(logits.error()));
  std::vector<KbSearchResult> out;
  for (const std::size_t i : rerankOrder(*logits, topK)) {
    KbSearchResult r = std::move(firstStage[i]);
    r.firstStageRank = static_cast<std::int64_t>(i) + 1;
    r.firstStageScore = r.score;
    r.rerankScore = rerankScore((*logits)[i]);
    r.score = *r.rerankScore;
    out.push_back(std::move(r));
  }
  co_return out;
}

// The statement's steps: in a transaction of its own with its index settings when it has them.
// The steps share the statement's text and take its parameters.
std::vector<pg::Pool::Step> steps(SearchStatement& statement) {
  std::vector<pg::Pool::Step> steps;
  if (statement.index) {
    steps.push_back({sql::kSearchIndexSettings.reading(),
                     {pg::Param::text(std::to_string(statement.index->efSearch)),
                      pg::Param::text(std::string(statement.index->iterativeScan))}});
  }
  steps.push_back({statement.sql.reading(), std::move(statement.params)});
  return steps;
}

// The index as the catalog holds it, read again when it is due.
awaitable<Result<VectorIndex>> vectorIndex(VectorIndexCatalog& catalog, db::Session& session) {
  if (auto known = catalog.current()) co_return *known;
  auto rows = co_await session.query(kVectorIndexQuery);
  if (!rows) co_return fail(rows.error());
  auto index = readVectorIndex(*rows);
  if (index) catalog.store(*index);
  co_return index;
}

// The path of the query's vector ranking under the index: a filtered ranking over few enough rows
// (counted by the probe, up to one more than the setting) reads them all, exactly.
awaitable<Result<VectorPath>> vectorPath(const SearchQuery& query, const VectorIndex& index, const SearchSettings& settings,
                                         const json::Value* client, const json::Value& scope, db::Session& session) {
  if (index.kind == VectorIndexKind::none) co_return VectorPath::full;
  const VectorPath indexed = index.kind == VectorIndexKind::halfvec ? VectorPath::halfvec
                             : index.kind == VectorIndexKind::bit   ? VectorPath::bit
                                                                    : VectorPath::full;
  if (!query.filtered) co_return indexed;
  auto probe = selectivityProbe(query, client, scope, settings.exactSearchRows + 1);
  if (!probe) co_return fail(probe.error());
  auto rows = co_await session.query(probe->sql.reading(), std::move(probe->params));
  if (!rows) co_return fail(rows.error());
  if (rows->size() != 1) co_return fail("the probe gave no row");
  auto count = (*rows)[0].int64(0);
  if (!count) co_return fail(count.error());
  co_return *count <= settings.exactSearchRows ? VectorPath::exact : indexed;
}

void writeSearchFailure(http::Response& res, const Error& error) {
  if (auto refused = refusedValue("kb.search", "failed to execute search", error)) return frame::writeRefusal(res, *refused);
  logLine("kb.search query failed: " + error.message);
  frame::writeError(res, 500, "search_failed", "failed to execute search: " + error.message);
}

awaitable<void> search(const embedding::EmbeddingSource& embeddings, const SearchSettings& settings,
                       VectorIndexCatalog& catalog, db::Session& session, http::Request& req, http::Response& res) {
  co_await logConnectionInfo(session.database().shared_from_this());
  KbSearchRequest body;
  const bool decoded = co_await frame::decodeJSON(req, res, body);
  if (!decoded) co_return;
  const auto valid = validate(body);
  if (!valid) co_return frame::writeRefusal(res, valid.error());
  const SearchMode mode = valid->mode;
  const bool filtered = body.filter && !body.filter->empty();
  // A reranked search's first stage fetches its candidates in place of top_k rows.
  SearchQuery query{mode, std::move(body.query), {}, {}, std::move(body.collections),
                    valid->rerankCandidates.value_or(body.topK), body.minScore, filtered, settings.textSearchConfig};
  query.textCandidates = settings.textCandidates;
  if (!isBlank(body.collection)) query.collection = std::move(body.collection);
  // Text mode ranks by the words alone: no vector, no call to the provider.
  if (mode != SearchMode::text) {
    const auto [dim, embedder] = embeddings();
    const bool sent = !body.queryEmbedding.empty();
    if (!sent) {
      auto vector = co_await embedder->embed(query.text, embedding::TextRole::query);
      if (!vector) co_return writeEmbeddingFailure(res, vector.error());
      body.queryEmbedding = std::move(*vector);
    }
    if (static_cast<std::int64_t>(body.queryEmbedding.size()) != dim) {
      co_return frame::writeInvalidRequest(res, "query_embedding must be length " + std::to_string(dim));
    }
    if (auto range = validateVectorValues(body.queryEmbedding, "query_embedding"); sent && !range) {
      co_return frame::writeInvalidRequest(res, range.error().message);
    }
    query.vector = vectorLiteral(body.queryEmbedding);
  }
  const auto* users = permittedUsers(req);
  if (!users) co_return writeForbiddenNoUsers(res);

  const json::Value scope = userScopeFilter(*users);
  const json::Value client = body.filter ? json::Value(std::move(*body.filter)) : json::Value();
  const json::Value* filter = body.filter ? &client : nullptr;
  // Built once before any statement runs, so that a filter the compiler refuses is answered 400
  // first; a vector ranking's is built again for the path it takes.
  auto statement = searchStatement(query, filter, scope);
  if (!statement) co_return frame::writeInvalidRequest(res, statement.error().message);
  if (mode != SearchMode::text) {
    auto index = co_await vectorIndex(catalog, session);
    if (!index) co_return writeSearchFailure(res, index.error());
    query.dim = index->dim;
    query.tableRows = index->rows;
    query.oversample = index->kind == VectorIndexKind::bit ? settings.bitOversample : settings.halfvecOversample;
    auto path = co_await vectorPath(query, *index, settings, filter, scope, session);
    if (!path) co_return writeSearchFailure(res, path.error());
    query.path = *path;
    statement = searchStatement(query, filter, scope);
    if (!statement) co_return frame::writeInvalidRequest(res, statement.error().message);
  }
  auto rows = co_await session.queryInTransaction(steps(*statement));
  if (!rows) {
    catalog.forget();
    co_return writeSearchFailure(res, rows.error());
  }
  KbSearchResponse out;
  out.results.reserve(rows->size());
  std::string metadataText;
  for (const auto& row : *rows) {
    auto result = readRow(row, mode, metadataText);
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
  if (valid->rerankCandidates) {
    auto reranked = co_await rerank(query.text, std::move(out.results), static_cast<std::size_t>(body.topK));
    if (!reranked) co_return writeRerankFailure(res, reranked.error());
    out.results = std::move(*reranked);
  }
  frame::writeJSON(res, 200, out);
}

}  // namespace

frame::DatabaseHandler handleKbSearch(embedding::EmbeddingSource embeddings, SearchSettings settings) {
  auto catalog = std::make_shared<VectorIndexCatalog>();
  return [embeddings = std::move(embeddings), settings = std::move(settings), catalog](
             db::Session& session, http::Request& req, http::Response& res) {
    return search(embeddings, settings, *catalog, session, req, res);
  };
}

}  // namespace kv::kb
