#pragma once
// The request and response that handlers see. A handler is a coroutine that reads the request and
// fills the response; the connection writes the response once the handler returns. The request's
// cancellation is the calling coroutine's cancellation state: it fires when the client goes away,
// and every asynchronous wait a handler makes inherits it.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kv::http {

class RouteMetrics;

// Request-scoped values, keyed by a tag type of the component that sets them, so that no two
// components can collide. A tag is a struct with a member type `type`.
class RequestValues {
 public:
  template <class Tag>
  void set(typename Tag::type value) {
    values_[std::type_index(typeid(Tag))] = std::move(value);
  }
  template <class Tag>
  const typename Tag::type* get() const {
    auto it = values_.find(std::type_index(typeid(Tag)));
    return it == values_.end() ? nullptr : std::any_cast<typename Tag::type>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// How reading a request's body ended.
enum class BodyRead {
  complete,  // in Request::body
  tooLarge,  // longer than the server takes; not read (the caller answers 413)
  failed,    // malformed, too slow or the client gone: the connection answers for itself
};

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target as sent
  std::string rawPath;   // the path of the target as sent, still percent-encoded
  std::string path;      // the path of the target, percent-decoded
  std::string rawQuery;  // the query of the target without "?", as sent
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;  // filled by readBody
  RequestValues values;
  std::string id;  // X-Request-Id: the client's when usable, else made by the server
  // Set by the router: the counters of the pattern that took the request.
  const RouteMetrics* route = nullptr;
  // Set by the API-key wrapper: the admitted key's id (never its text), for the access log.
  std::string admittedKeyId;
  // Set by the connection: reads the body from the socket. A request made without a connection
  // (in tests) has none and its body in `body` already.
  std::function<boost::asio::awaitable<BodyRead>()> bodyReader;
  std::optional<BodyRead> bodyRead;  // once readBody has run
  // The bound of this request's body in place of the server's, set by a handler before it reads
  // the body (a route that takes files takes larger bodies); 0 keeps the server's.
  std::size_t bodyLimit = 0;

  // Reads the body the first time a handler asks for it, so that a request refused before then
  // (no key, a wrong method) is answered without its body being read or buffered; the connection
  // closes after such an answer. Later calls give the first outcome.
  boost::asio::awaitable<BodyRead> readBody();

  // The first value of a header (names match regardless of case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query parameter after percent-decoding, or none.
  std::optional<std::string> queryParam(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Told why the answer could not be sent ("write tcp 127.0.0.1:8080->127.0.0.1:50000: write:
  // broken pipe"), for the layer that wrote the body to log in its own words; none by default.
  void (*onSendFailure)(const std::string& cause) = nullptr;

  void setHeader(std::string name, std::string value);
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
// A handler that answers at once and never waits for anything.
using ImmediateHandler = std::function<void(Request&, Response&)>;

}  // namespace kv::http
