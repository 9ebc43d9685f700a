// Start-up: settings, the key store, the route table, then serving until SIGTERM or SIGINT, and
// an orderly end: the requests under way answered within SHUTDOWN_TIMEOUT, the pool closed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "access/admin_api_keys.hpp"
#include "access/auth.hpp"
#include "access/init_store.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "console/admin_ui.hpp"
#include "db/database.hpp"
#include "embedding/builtin.hpp"
#include "embedding/choice.hpp"
#include "embedding/reranker.hpp"
#include "files/extraction_child.hpp"
#include "files/settings.hpp"
#include "frame/basic_handlers.hpp"
#include "frame/limits.hpp"
#include "frame/metrics_handler.hpp"
#include "frame/operation_settings.hpp"
#include "frame/ready_handler.hpp"
#include "frame/shutdown.hpp"
#include "frame/with_database.hpp"
#include "http/memory_return.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "kb/handlers.hpp"
#include "kb/text_stats_compaction.hpp"
#include "openapi/openapi_handler.hpp"

namespace asio = boost::asio;
using namespace kv;

namespace {

std::shared_ptr<const http::Router> routes(const access::StoreSetup& setup, const std::string& adminKey,
                                           const frame::Limits& limits, const kb::SearchSettings& search,
                                           const files::FileLimits& fileLimits) {
  auto router = std::make_shared<http::Router>();
  const auto& store = setup.store;
  const auto& db = setup.database;
  const auto adminAPIKeys = access::withAdminAuth(adminKey, access::handleAdminAPIKeys(store));
  access::KeyLimits defaults;
  if (limits.keyRatePerSecond > 0) defaults.rate = access::RateLimit{limits.keyRatePerSecond, limits.keyRatePerSecond};
  if (limits.keyMaxConcurrency > 0) defaults.maxConcurrency = limits.keyMaxConcurrency;
  const auto admission = std::make_shared<access::KeyAdmission>(std::move(defaults));
  auto keyed = [&](http::Handler next) { return access::withAPIKeyAuth(store, admission, std::move(next)); };
  const embedding::EmbeddingSource embeddings = embedding::fromEnvironment;
  router->addImmediate("/health", frame::handleHealth());
  router->add("/ready", frame::handleReady(db ? db->primary() : nullptr));
  router->add("/db/query", keyed(frame::handleNotImplemented()));
  router->add("/kb/upsert", keyed(frame::withDatabase(db, kb::handleKbUpsert(embeddings, limits.maxChunks))));
  router->add("/kb/search",
              keyed(frame::withDatabase(db, kb::handleKbSearch(embeddings, search))));
  router->add("/kb/delete", keyed(frame::withDatabase(db, kb::handleKbDelete())));
  router->add("/kb/get", keyed(frame::withDatabase(db, kb::handleKbGet())));
  router->add("/kb/scroll", keyed(frame::withDatabase(db, kb::handleKbScroll())));
  router->add("/kb/upsert-batch",
              keyed(frame::withDatabase(db, kb::handleKbUpsertBatch(embeddings))));
  router->add("/kb/documents",
              keyed(frame::withDatabase(db, kb::handleKbDocuments(embeddings, limits.maxChunks))));
  router->add("/kb/files", keyed(frame::withDatabase(db, kb::handleKbFiles(embeddings, limits.maxChunks, fileLimits))));
  router->add("/collections", keyed(frame::withDatabase(db, kb::handleCollections())));
  router->add("/admin/api-keys", adminAPIKeys);
  router->add("/admin/api-keys/", adminAPIKeys);
  router->add("/admin/collections",
              access::withAdminAuth(adminKey, frame::withDatabase(db, kb::handleAdminCollections())));
  router->add("/admin/collections/*",
              access::withAdminAuth(adminKey, frame::withDatabase(db, kb::handleAdminCollectionDelete())));
  router->add("/admin", access::withAdminUIAuth(adminKey, console::handleAdminUI()));
  router->add("/metrics", access::withAdminBearerAuth(adminKey, frame::handleMetrics(KV_VERSION)));
  router->addImmediate("/openapi.json", openapi::handleOpenApiDocument(KV_VERSION));
  return router;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments the binary knows; anything else is ignored, as before.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("korvane-api %s\n", KV_VERSION);
    return 0;
  }
  // The process that extracts one file's text, started by the service itself (files/). It ends
  // without destructors or the sanitizers' leak check: the parsers' libraries keep what they set
  // up once (fontconfig's configuration) for the process's life, and it all goes with the process.
  if (argc >= 2 && std::string_view(argv[1]) == files::kExtractionChildFlag) {
    std::_Exit(files::runExtractionChild(argc - 2, argv + 2));
  }
  // Fetches the built-in provider's model (EMBEDDING_MODEL's, or the one named) into the hub cache.
  if ((argc == 2 || argc == 3) && std::string_view(argv[1]) == "--fetch-model") {
    const std::string model = argc == 3 ? argv[2] : embedding::embeddingModel("builtin");
    const auto dim = embedding::fetchBuiltinModel(model);
    if (!dim) {
      std::fprintf(stderr, "korvane-api: %s\n", dim.error().message.c_str());
      return 1;
    }
    std::printf("%s: %lld dimensions, in %s\n", model.c_str(), static_cast<long long>(*dim),
                embedding::hubSettings().cacheDir.c_str());
    return 0;
  }
  // Fetches the reranking cross-encoder (RERANK_MODEL's, or the one named) into the hub cache.
  if ((argc == 2 || argc == 3) && std::string_view(argv[1]) == "--fetch-rerank-model") {
    const std::string model = argc == 3 ? argv[2] : embedding::rerankModel();
    if (auto fetched = embedding::fetchRerankModel(model); !fetched) {
      std::fprintf(stderr, "korvane-api: %s\n", fetched.error().message.c_str());
      return 1;
    }
    std::printf("%s: a cross-encoder, in %s\n", model.c_str(), embedding::hubSettings().cacheDir.c_str());
    return 0;
  }
  // A request with a vector frees a few hundred KiB at its end. glibc would hand that back to the
  // kernel at once (madvise) and fault the same pages in again on the next request, once per
  // request and thread; keep up to 8 MiB of free memory per arena instead. Setting that also stops
  // glibc's moving mmap threshold at 128 KiB, and a batch's large buffers (a body of up to
  // MAX_BODY_BYTES, its decoded vectors, the statement's parameters) would each be mapped and
  // faulted in afresh on every request: they come from the arenas instead, up to the 32 MiB glibc
  // allows (a quarter less CPU per 1000-row batch). What a burst of them leaves free there is given
  // back by http/memory_return; a higher trim threshold would keep up to that much at the top of
  // every thread's arena, where malloc_trim does not reach.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);

  const std::string adminKey = envRaw("ADMIN_API_KEY");
  if (adminKey.empty()) logLine("warning: ADMIN_API_KEY not set; admin endpoints will return 500");
  const auto limits = frame::readLimits();
  if (!limits) {
    logLine(limits.error().message);
    std::_Exit(1);
  }
  const auto search = kb::readSearchSettings();
  if (!search) {
    logLine(search.error().message);
    std::_Exit(1);
  }
  const auto fileLimits = files::readFileLimits();
  if (!fileLimits) {
    logLine(fileLimits.error().message);
    std::_Exit(1);
  }
  const auto operation = frame::readOperationSettings();
  if (!operation) {
    logLine(operation.error().message);
    std::_Exit(1);
  }
  const auto compactionInterval = kb::readCompactionInterval();
  if (!compactionInterval) {
    logLine(compactionInterval.error().message);
    std::_Exit(1);
  }

  // One event loop per core, each an io_context of its own run by one thread: a connection and
  // everything it waits for stay on one thread, with no queue shared by all of them.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::any_io_executor> executors;
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*loops.back()));
    executors.push_back(loops.back()->get_executor());
    workers.emplace_back([loop = loops.back().get()] { loop->run(); });
  }

  auto setup = asio::co_spawn(executors.front(), access::initStore(limits->poolWait, limits->keyPoolShare), asio::use_future).get();
  if (!setup) {
    logLine(setup.error().message);
    std::_Exit(1);
  }

  auto router = routes(*setup, adminKey, *limits, *search, *fileLimits);
  std::optional<kb::TextStatsCompaction> compaction;
  if (setup->database) compaction.emplace(executors.front(), setup->database, *compactionInterval);
  // The built-in model is fetched and loaded while the service starts listening.
  if (embedding::chosenProvider() == "builtin") embedding::preloadBuiltinModel(embedding::embeddingModel("builtin"));
  std::string port = envRaw("PORT");
  if (port.empty()) port = "8080";
  // With PORT=0 the system picks the port, so the line can only name it once it is bound.
  const bool anyPort = port == "0";
  if (!anyPort) logLine("Korvane API listening on :" + port);
  auto server = http::Server::listen(executors, port, router, limits->server, operation->accessLog);
  if (!server) {
    logLine(server.error().message);
    std::_Exit(1);
  }
  if (anyPort) logLine("Korvane API listening on :" + std::to_string((*server)->port()));
  // A large batch leaves libpq's buffer grown on its connection for the connection's life (8 MiB
  // for a 12 MiB batch, per pooled connection): closed with the return of memory after a burst.
  if (setup->database) {
    http::beforeReturningMemory([db = std::weak_ptr<db::Database>(setup->database)] {
      if (const auto open = db.lock()) open->closeIdleWithLargeBuffers();
    });
  }
  (*server)->start();

  const char* signal = frame::waitForStopSignal(executors.front());
  logLine(std::string("Korvane API shutting down on ") + signal);
  const bool drained =
      asio::co_spawn(executors.front(), (*server)->shutdown(operation->shutdownTimeout), asio::use_future).get();
  if (!drained) logLine("shutdown: SHUTDOWN_TIMEOUT passed; the requests still under way are cut off");
  if (compaction) compaction->stop();
  setup->close();
  embedding::stopBuiltinPool();
  work.clear();
  for (auto& loop : loops) loop->stop();
  for (auto& w : workers) w.join();
  // The loops go first: what they still hold (connections cut off) lets go of the server's
  // connection sets and of the pool, which go after them.
  executors.clear();
  loops.clear();
  logLine("Korvane API stopped");
  return 0;
}
