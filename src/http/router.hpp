#pragma once
// Routes as data: an ordered table of patterns and handlers. A pattern without a trailing slash
// takes that one path; a pattern with one takes itself and every path below it; a pattern ending
// in "/*" takes every path below it but not itself. Among the last two kinds the longest prefix
// wins. A path that is not in canonical form is redirected (301) to its cleaned form
// with the query kept; a path that no pattern takes gets the plain-text 404. The router is built
// before serving and only read afterwards, so it is safe to share between threads.
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/route_metrics.hpp"

namespace kv::http {

class Router {
 public:
  void add(std::string pattern, Handler handler);
  // A route that the server answers without watching the client meanwhile, for it never waits.
  void addImmediate(std::string pattern, ImmediateHandler handler);

  // Answers what needs no waiting (a redirect, the 404, an immediate route) and returns null;
  // otherwise returns the matching route's handler, still to run. Either way req.route is set.
  const Handler* answerAtOnce(Request& req, Response& res) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;             // one of these two is set
    ImmediateHandler immediate;
    std::unique_ptr<RouteMetrics> metrics;
  };
  const Route* match(const std::string& path) const;
  std::vector<Route> routes_;
};

// The plain-text 404 answer.
void writeNotFound(Response& res);

}  // namespace kv::http
