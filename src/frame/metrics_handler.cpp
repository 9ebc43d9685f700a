/*
 * Serves the metrics registry as text, rendered anew for each request; building the handler also
 * registers the build gauge.
 */
#include "frame/metrics_handler.hpp"

#include "frame/envelope.hpp"
#include "metrics/registry.hpp"

namespace kv::frame {

namespace {

boost::asio::awaitable<void> metricsPage(http::Request& req, http::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    writeEmpty(res, 405);
    co_return;
  }
  res.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  // HEAD gets the same body as GET here; this function does not strip it.
  res.body = metrics::registry().render();
}

}  // namespace

http::Handler handleMetrics(std::string version) {
  metrics::registry().gauge("korvane_build_info", "The running build, by version; always 1.",
                            {{"version", std::move(version)}}).add(1);
  return metricsPage;
}

}  // namespace kv::frame
