#pragma once
// The routes that split documents into chunks and embed them (/kb/upsert, /kb/documents): each
// reads the embedding settings once per request and bounds the chunks of one document.
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "embedding/embedder.hpp"
#include "frame/with_database.hpp"

namespace kv::kb {

using DocumentRoute = boost::asio::awaitable<void> (*)(const embedding::EmbeddingSource& embeddings,
                                                       std::int64_t maxChunks, db::Session& session,
                                                       http::Request& req, http::Response& res);

// The route as a handler that keeps its embedding source and bound for the life of the process.
inline frame::DatabaseHandler documentHandler(DocumentRoute route, embedding::EmbeddingSource embeddings,
                                              std::int64_t maxChunks) {
  return [route, embeddings = std::move(embeddings), maxChunks](db::Session& session, http::Request& req,
                                                                http::Response& res) {
    return route(embeddings, maxChunks, session, req, res);
  };
}

}  // namespace kv::kb
