// Start-up: settings, the key store, the route table, then serving until the process is killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "access/admin_api_keys.hpp"
#include "access/auth.hpp"
#include "access/init_store.hpp"
#include "base/log.hpp"
#include "console/admin_ui.hpp"
#include "frame/basic_handlers.hpp"
#include "frame/settings.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "kb/handlers.hpp"

namespace asio = boost::asio;
using namespace kv;

namespace {

std::shared_ptr<const http::Router> routes(const access::StoreSetup& setup, const std::string& adminKey) {
  auto router = std::make_shared<http::Router>();
  const auto& store = setup.store;
  const auto& pool = setup.pool;
  const auto adminApiKeys = access::withAdminAuth(adminKey, access::handleAdminApiKeys(store));
  router->add("/health", frame::handleHealth());
  router->add("/db/query", access::withAPIKeyAuth(store, frame::handleNotImplemented()));
  router->add("/kb/upsert", access::withAPIKeyAuth(store, kb::handleKbUpsert(pool)));
  router->add("/kb/search", access::withAPIKeyAuth(store, kb::handleKbSearch(pool)));
  router->add("/collections", access::withAPIKeyAuth(store, kb::handleCollections(pool)));
  router->add("/admin/api-keys", adminApiKeys);
  router->add("/admin/api-keys/", adminApiKeys);
  router->add("/admin/collections", access::withAdminAuth(adminKey, kb::handleAdminCollections(pool)));
  router->add("/admin", access::withAdminUIAuth(adminKey, console::handleAdminUI()));
  return router;
}

}  // namespace

int main() {
  const std::string adminKey = frame::envRaw("ADMIN_API_KEY");
  if (adminKey.empty()) logLine("warning: ADMIN_API_KEY not set; admin endpoints will return 500");

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });

  // On a strand, as the pool requires of the coroutines that run its statements: the io_context
  // has several threads.
  auto setup = asio::co_spawn(asio::make_strand(ioc), access::initStore(), asio::use_future).get();
  if (!setup) {
    logLine(setup.error().message);
    std::_Exit(1);
  }

  auto router = routes(*setup, adminKey);
  std::string port = frame::envRaw("PORT");
  if (port.empty()) port = "8080";
  logLine("Korvane API listening on :" + port);
  auto server = http::Server::listen(ioc, port, router);
  if (!server) {
    logLine(server.error().message);
    std::_Exit(1);
  }
  (*server)->start();
  for (auto& w : workers) w.join();
  setup->close();
  return 0;
}
