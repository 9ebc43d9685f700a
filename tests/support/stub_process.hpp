#pragma once
// The stub embedding server (stub-embedding-server) as a child process, and the records of its
// control interface, shared by the stub itself and the tests that drive it.
//
// The stub answers POST /embedding (llama.cpp) and POST /v1/embeddings (OpenAI) with a unit vector
// derived from the text and anything else with 404, records every request but the control ones,
// and can be told to misbehave:
//   POST /_control  a StubBehaviour, which replaces the current one
//   GET  /_requests the recorded requests, oldest first
//   POST /_reset    forget the requests, the call count and the behaviour
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"

namespace kv::test {

struct StubHeader {
  std::string name;
  std::string value;
  static constexpr std::string_view jsonName = "StubHeader";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &StubHeader::name),
                           json::field("value", &StubHeader::value));
  }
};

struct StubRequest {
  std::string method;
  std::string target;
  std::vector<StubHeader> headers;  // in the order received
  std::string body;
  std::int64_t connection = 0;  // the number of the connection it came on, from 1
  static constexpr std::string_view jsonName = "StubRequest";
  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("method", &StubRequest::method), json::field("target", &StubRequest::target),
        json::field("headers", &StubRequest::headers), json::field("body", &StubRequest::body),
        json::field("connection", &StubRequest::connection));
  }

  // The first value of the header (names match regardless of case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// How the stub answers the embedding calls from the fromCall-th on (counted from 1 since the
// last reset); earlier calls get the normal answer.
struct StubBehaviour {
  std::int64_t status = 200;
  std::optional<std::string> body;  // answered as is instead of the vector (absent: the vector)
  // "" answers; "hang" never answers; "stall" sends the head and half the body, then waits;
  // "truncate" sends the head and half the body, then closes; "close_after" answers, then closes
  // (without saying so in a header); "drop_reused" closes without answering a request that is not
  // the first on its connection.
  std::string mode;
  std::int64_t delayMs = 0;  // waits this long before answering
  std::int64_t fromCall = 1;
  std::int64_t dim = 0;  // length of the vector; 0: the stub's --dim
  static constexpr std::string_view jsonName = "StubBehaviour";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("status", &StubBehaviour::status),
                           json::fieldOmitEmpty("body", &StubBehaviour::body),
                           json::field("mode", &StubBehaviour::mode),
                           json::field("delay_ms", &StubBehaviour::delayMs),
                           json::field("from_call", &StubBehaviour::fromCall),
                           json::field("dim", &StubBehaviour::dim));
  }
};

// Starts the stub on 127.0.0.1 (a free port unless one is given) and stops it (SIGKILL) on
// destruction. The control calls speak plain HTTP, so they are for a stub started without TLS. Not
// thread-safe.
class StubEmbeddingServer {
 public:
  struct Options {
    int dim = 1024;
    int port = 0;
    std::string tlsCert;  // both set: the stub speaks HTTPS only
    std::string tlsKey;
  };

  // Throws std::runtime_error when the stub does not report its port within 30 seconds.
  explicit StubEmbeddingServer(Options options);
  StubEmbeddingServer() : StubEmbeddingServer(Options{}) {}
  ~StubEmbeddingServer();
  StubEmbeddingServer(const StubEmbeddingServer&) = delete;
  StubEmbeddingServer& operator=(const StubEmbeddingServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://..." with TLS.
  std::string baseURL() const;

  void behave(const StubBehaviour& behaviour);
  void reset();
  std::vector<StubRequest> requests();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace kv::test
