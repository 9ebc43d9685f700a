/*
 * Sorts each request by its path: a redirect, the 404 or an immediate route is answered here, and
 * any other match hands its handler back for the caller to run. The canonical check reads the path
 * as sent, while matching uses the decoded one. Handlers are returned as pointers into the route
 * table, so routes must all be added before serving.
 */
#include "http/router.hpp"

#include "http/path.hpp"

namespace kv::http {

namespace {
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void writeRedirect(const Request& req, Response& res, const std::string& cleaned) {
  // The cleaned path is still percent-encoded: escaping it afresh would turn "%2F" into "%252F".
  std::string location = escapePath(cleaned, true);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.setHeader("Location", location);
  // A query may hold a key (/admin?admin_key=...): such a redirect must not be stored.
  if (!req.rawQuery.empty()) res.setHeader("Cache-Control", "no-store");
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}
}  // namespace

void writeNotFound(Response& res) {
  res.status = 404;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

void Router::add(std::string pattern, Handler handler) {
  // Copies the pattern, so it must come before the move below.
  auto metrics = std::make_unique<RouteMetrics>(pattern);
  routes_.push_back(Route{std::move(pattern), std::move(handler), nullptr, std::move(metrics)});
}

void Router::addImmediate(std::string pattern, ImmediateHandler handler) {
  auto metrics = std::make_unique<RouteMetrics>(pattern);
  routes_.push_back(Route{std::move(pattern), nullptr, std::move(handler), std::move(metrics)});
}

const Router::Route* Router::match(const std::string& path) const {
  const Route* best = nullptr;
  std::size_t bestPrefix = 0;
  for (const auto& r : routes_) {
    const std::string_view pattern = r.pattern;
    const bool below = pattern.ends_with("/*");
    // An exact match wins at once over any prefix found so far. back() requires a non-empty
    // pattern.
    if (pattern.back() != '/' && !below) {
      if (path == pattern) return &r;
      continue;
    }
    const std::string_view prefix = below ? pattern.substr(0, pattern.size() - 1) : pattern;
    const bool takes = path.starts_with(prefix) && (!below || path.size() > prefix.size());
    if (takes && (!best || prefix.size() > bestPrefix)) {
      best = &r;
      bestPrefix = prefix.size();
    }
  }
  return best;
}

const Handler* Router::answerAtOnce(Request& req, Response& res) const {
  // Set first, so that the early returns below count as unmatched.
  req.route = &RouteMetrics::unmatched();
  const std::string cleaned = cleanPath(req.rawPath);
  if (cleaned != req.rawPath) {
    writeRedirect(req, res, cleaned);
    return nullptr;
  }
  const Route* route = match(req.path);
  if (!route) {
    writeNotFound(res);
    return nullptr;
  }
  req.route = route->metrics.get();
  if (route->immediate) {
    route->immediate(req, res);
    return nullptr;
  }
  return &route->handler;
}

}  // namespace kv::http
