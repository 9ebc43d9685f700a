#pragma once
// Routes as data: an ordered table of patterns and handlers. A pattern without a trailing slash
// takes that one path; a pattern with one takes itself and every path below it, the longest such
// pattern winning. A path that is not in canonical form is redirected (301) to its cleaned form
// with the query kept; a path that no pattern takes gets the plain-text 404. The router is built
// before serving and only read afterwards, so it is safe to share between threads.
#include <string>
#include <vector>

#include "http/message.hpp"

namespace kv::http {

class Router {
 public:
  void add(std::string pattern, Handler handler);

  // Answers the request: redirect, 404, or the matching route's handler.
  boost::asio::awaitable<void> dispatch(Request& req, Response& res) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Handler* match(const std::string& path) const;
  std::vector<Route> routes_;
};

// The plain-text 404 answer.
void writeNotFound(Response& res);

}  // namespace kv::http
