// stub-embedding-server --port N [--dim D] [--tls-cert FILE --tls-key FILE] [--no-keep-alive]
//
// A stand-in for the outside embedding services on 127.0.0.1, speaking the llama.cpp and the
// OpenAI wire formats, with the control interface described in stub_process.hpp. Equal texts get
// equal vectors; with --no-keep-alive every answer says "Connection: close" and the connection
// closes after it, as a server without persistent connections does. The first line on standard output is "listening 127.0.0.1:PORT". Single-threaded:
// the state needs no lock.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "json/codec.hpp"
#include "json/writer.hpp"
#include "stub_process.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using kv::test::StubBehaviour;
using kv::test::StubRequest;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct State {
  std::int64_t dim = 1024;
  StubBehaviour behaviour;
  std::vector<StubRequest> requests;
  std::int64_t calls = 0;
  std::int64_t connections = 0;  // accepted so far; not reset, so that numbers stay distinct
  bool keepAlive = true;
};

// A unit vector seeded by a hash of the text (FNV-1a, then splitmix64).
std::vector<double> vectorFor(std::string_view text, std::int64_t dim) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::vector<double> v(static_cast<std::size_t>(dim));
  double norm = 0;
  for (auto& x : v) {
    h += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = h;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    x = static_cast<double>(z >> 11) / 9007199254740992.0 * 2 - 1;
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

// The text of an embedding request: "content" (llama.cpp) or "input" (OpenAI), else the body.
std::string textOf(const std::string& body) {
  auto value = kv::json::parseValue(body);
  if (value && value->isObject()) {
    for (const char* member : {"content", "input"}) {
      auto it = value->asObject().find(member);
      if (it != value->asObject().end() && it->second.isString()) return it->second.asString();
    }
  }
  return body;
}

std::string vectorBody(bool openAI, const std::vector<double>& v) {
  kv::json::Writer w;
  const auto numbers = [&] {
    w.beginArray();
    for (double x : v) w.number(x);
    w.endArray();
  };
  if (openAI) {
    w.beginObject();
    w.key("object"), w.string("list");
    w.key("data"), w.beginArray(), w.beginObject();
    w.key("object"), w.string("embedding");
    w.key("index"), w.integer(0);
    w.key("embedding"), numbers();
    w.endObject(), w.endArray();
    w.key("model"), w.string("stub");
    w.endObject();
  } else {
    w.beginArray(), w.beginObject();
    w.key("embedding"), w.beginArray(), numbers(), w.endArray();
    w.endObject(), w.endArray();
  }
  return std::move(w.text());
}

// 1xx, 204 and 304 answers have no body by definition.
bool hasBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string head(const State& state, unsigned status, std::size_t contentLength) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!state.keepAlive) out += "Connection: close\r\n";
  if (!hasBody(status)) return out + "\r\n";
  return out +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(contentLength) +
         "\r\n\r\n";
}

// Holds the connection open without answering until the client goes away.
template <class Stream>
asio::awaitable<void> waitForClose(Stream& stream) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple);
    if (ec) co_return;
  }
}

// Answers one embedding call; false when the connection is to be dropped.
template <class Stream>
asio::awaitable<bool> answerEmbedding(Stream& stream, State& state, const StubRequest& request,
                                      bool firstOnConnection) {
  const bool openAI = request.target == "/v1/embeddings";
  ++state.calls;
  const bool misbehave = state.calls >= state.behaviour.fromCall;
  const StubBehaviour b = misbehave ? state.behaviour : StubBehaviour{};

  if (b.delayMs > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(b.delayMs));
    co_await timer.async_wait(tuple);
  }
  if (b.mode == "hang") {
    co_await waitForClose(stream);
    co_return false;
  }
  if (b.mode == "drop_reused" && !firstOnConnection) co_return false;
  const std::string body =
      b.body ? *b.body
             : vectorBody(openAI, vectorFor(textOf(request.body), b.dim > 0 ? b.dim : state.dim));
  const auto status = static_cast<unsigned>(b.status);
  // Whole texts are built before each write: g++ 12 mishandles temporaries inside co_await.
  std::string reply = head(state, status, body.size());
  if (b.mode == "stall" || b.mode == "truncate") {
    reply += body.substr(0, body.size() / 2);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply), tuple);
    if (!ec && b.mode == "stall") co_await waitForClose(stream);
    co_return false;
  }
  if (hasBody(status)) reply += body;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply), tuple);
  co_return !ec && b.mode != "close_after";
}

// The answer to a control request, or 404 for a path the stub does not serve.
std::string controlReply(const StubRequest& request, State& state) {
  if (request.method == "POST" && request.target == "/_control") {
    StubBehaviour b;
    auto decoded = kv::json::decode(request.body, b);
    if (!decoded) return head(state, 400, decoded.error().message.size()) + decoded.error().message;
    state.behaviour = b;
    return head(state, 204, 0);
  }
  if (request.method == "POST" && request.target == "/_reset") {
    state = State{state.dim, {}, {}, 0, state.connections, state.keepAlive};
    return head(state, 204, 0);
  }
  if (request.method == "GET" && request.target == "/_requests") {
    const auto body = *kv::json::encode(state.requests);
    return head(state, 200, body.size()) + body;
  }
  return head(state, 404, 0);
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, State& state) {
  boost::beast::flat_buffer buffer;
  const std::int64_t connection = ++state.connections;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple);
    if (ec) co_return;
    const auto& req = parser.get();
    StubRequest record{std::string(req.method_string()), std::string(req.target()), {}, req.body(), connection};
    for (const auto& f : req)
      record.headers.push_back({std::string(f.name_string()), std::string(f.value())});

    if (!record.target.starts_with("/_")) state.requests.push_back(record);
    if (record.method == "POST" &&
        (record.target == "/embedding" || record.target == "/v1/embeddings")) {
      // Awaited on a line of its own: g++ 12 miscompiles a co_await inside a condition.
      const bool answered = co_await answerEmbedding(stream, state, record, first);
      first = false;
      if (!answered || !req.keep_alive() || !state.keepAlive) co_return;
      continue;
    }
    const std::string reply = controlReply(record, state);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply), tuple);
    if (wec || !req.keep_alive() || !state.keepAlive) co_return;
  }
}

asio::awaitable<void> plainSession(tcp::socket socket, State& state) {
  co_await serve(socket, state);
}

asio::awaitable<void> tlsSession(tcp::socket socket, asio::ssl::context& tls, State& state) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  if (!ec) co_await serve(stream, state);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::ssl::context* tls, State& state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) {
      std::cerr << "stub-embedding-server: accept: " << ec.message() << "\n";
      co_return;
    }
    const auto ex = acceptor.get_executor();
    if (tls)
      asio::co_spawn(ex, tlsSession(std::move(socket), *tls, state), asio::detached);
    else
      asio::co_spawn(ex, plainSession(std::move(socket), state), asio::detached);
  }
}

int usage() {
  std::cerr << "usage: stub-embedding-server --port N [--dim D] [--tls-cert FILE --tls-key FILE] [--no-keep-alive]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<unsigned short> port;
  State state;
  std::string cert, key;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--no-keep-alive") {
      state.keepAlive = false;
      --i;
      continue;
    }
    if (i + 1 == argc) return usage();
    const char* value = argv[i + 1];
    if (flag == "--port")
      port = static_cast<unsigned short>(std::atoi(value));
    else if (flag == "--dim")
      state.dim = std::atoll(value);
    else if (flag == "--tls-cert")
      cert = value;
    else if (flag == "--tls-key")
      key = value;
    else
      return usage();
  }
  if (!port || state.dim <= 0 || cert.empty() != key.empty()) return usage();

  asio::io_context ioc(1);
  std::optional<asio::ssl::context> tls;
  if (!cert.empty()) {
    tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(cert, ec);
    if (!ec) tls->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "stub-embedding-server: " << ec.message() << "\n";
      return 1;
    }
  }
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), *port);
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A port given again right after an earlier stub on it was killed still has connections in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "stub-embedding-server: listen " << *port << ": " << ec.message() << "\n";
    return 1;
  }
  std::cout << "listening 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(ioc, acceptLoop(acceptor, tls ? &*tls : nullptr, state), asio::detached);
  ioc.run();
}
