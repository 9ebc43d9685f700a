/*
 * Sends one POST over HTTP/1.1, plain or TLS, and gives back the status and body or a worded
 * failure. The URL becomes a target, a connection kept for the same origin is used or a new one
 * opened, and the request and answer pass over it. That work races a deadline timer, and whichever
 * ends first cancels the other. Both sides share a progress record, which decides whether a retry
 * is allowed, whether the connection is kept and how a failure is phrased.
 */
#include "http/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "base/exception_text.hpp"
#include "base/socket_text.hpp"
#include "http/connection_cache.hpp"

namespace kv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::asio::awaitable;
using boost::system::error_code;

namespace {

// Makes each awaited operation give its error code as a value instead of throwing, so the code
// after it can word the failure.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// 1 MiB; an answer whose header is longer fails the header read.
constexpr std::size_t kHeaderLimit = 1 << 20;

struct Target {
  bool tls = false;
  std::string host;  // a name or an address, without IPv6 brackets
  bool hostIsAddress = false;
  std::string port;
  unsigned short portNumber = 0;
  // As written in the URL, with IPv6 brackets and an explicit port kept, unlike host and port
  // above.
  std::string hostHeader;
  std::string pathAndQuery;
  std::string origin;  // what a kept connection is filed under
};

// What the exchange reached, which decides how a failure is worded and whether the connection
// may be tried again or kept.
struct Progress {
  bool responseStarted = false;  // a byte of the answer arrived
  // From here on post() returns failures without the method and URL in front.
  bool headersArrived = false;
  bool reusable = false;  // the whole answer was read and the server keeps the connection open
};

// The marker of an exchange ended by the deadline or the caller's cancellation; post() words it.
unexpected<Error> aborted() { return fail("", ErrorKind::cancelled); }

// Whether a wait was ended by the deadline or the caller's cancellation rather than by the peer.
bool ended(const error_code& ec, const asio::cancellation_state& cs) {
  // The state is asked as well as the code, because an operation can finish with success or
  // another error just as the cancellation arrives.
  return ec == asio::error::operation_aborted || cs.cancelled() != asio::cancellation_type::none;
}

// Header values that would end the header line early or smuggle a control byte are refused
// before anything is sent.
bool validHeaderValue(std::string_view v) {
  // Read as unsigned so that bytes from 0x80 up pass; as a signed char they would be negative and
  // count as control bytes. Tab is the one control byte let through.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Where the request goes, from a parsed URL; the failures are transport causes.
Result<Target> targetOf(const boost::urls::url_view& u) {
  Target t;
  std::string scheme(u.scheme());
  // Schemes compare without regard to case, and the lowered form also goes into the origin, so
  // "HTTPS" and "https" share kept connections.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  t.tls = scheme == "https";
  t.host = u.host_address();
  if (t.host.empty()) return fail("http: no Host in request URL");
  t.hostIsAddress = u.host_type() == boost::urls::host_type::ipv4 ||
                    u.host_type() == boost::urls::host_type::ipv6;
  t.port = u.port();
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), number);
  // A port such as 70000 parses as a number but would be cut short by the 16-bit cast below, so
  // the range is tested first.
  if (ec != std::errc() || end != t.port.data() + t.port.size() || number > 65535) {
    return fail("dial tcp: address " + t.port + ": invalid port");
  }
  t.portNumber = static_cast<unsigned short>(number);
  t.hostHeader = u.encoded_host_and_port();
  // A URL may end its authority with a bare colon; the default port was chosen above, and the Host
  // header must not carry the colon.
  if (t.hostHeader.ends_with(':')) t.hostHeader.pop_back();
  t.pathAndQuery = u.encoded_target();
  // A URL with a query but no path gives "?q=1", which is sent as "/?q=1"; the request line needs
  // the leading slash.
  if (t.pathAndQuery.empty() || t.pathAndQuery.front() != '/') t.pathAndQuery.insert(0, "/");
  // A lookup key and not a URL: an explicit port 8443 appears twice at its end. The scheme in
  // front keeps plain and TLS connections apart.
  t.origin = scheme + "://" + t.hostHeader + ":" + t.port;
  return t;
}

// The addresses to try. An address literal needs no lookup. A name is looked up by getaddrinfo on
// the resolver's own thread, which cannot be interrupted: the lookup is left to finish unobserved
// when the deadline or a cancellation comes first, so that the call returns at once.
awaitable<std::pair<error_code, std::vector<tcp::endpoint>>> resolve(const Target& target) {
  using Found = std::pair<error_code, std::vector<tcp::endpoint>>;
  if (target.hostIsAddress) {
    error_code ec;
    const auto address = asio::ip::make_address(target.host, ec);
    // After a failed parse the list still holds one meaningless endpoint, so callers must look at
    // the code first.
    co_return Found{ec, {tcp::endpoint(address, target.portNumber)}};
  }
  // Shared by this coroutine and the resolver's callback, so that whichever ends last frees it.
  // The timer serves as an event and measures no time.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
    tcp::resolver resolver;
    asio::steady_timer done;
    bool finished = false;
    Found found;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // Set so far ahead that it does not expire by itself; only a cancel ends the wait.
  lookup->done.expires_at(asio::steady_timer::time_point::max());
  lookup->resolver.async_resolve(target.host, target.port, tcp::resolver::numeric_service,
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->finished = true;
                                   lookup->found.first = ec;
                                   for (const auto& entry : results)
                                     lookup->found.second.push_back(entry.endpoint());
                                   lookup->done.cancel();
                                 });
  // Nothing may be awaited between starting the lookup and this wait: a cancel that finds no
  // waiter is lost, and the wait would then last until the deadline.
  co_await lookup->done.async_wait(tuple);
  // The wait ends with the same code whether the callback or an outer cancellation stopped it, so
  // the flag tells them apart.
  if (!lookup->finished) co_return Found{asio::error::operation_aborted, {}};
  co_return std::move(lookup->found);
}

std::string lookupCause(const std::string& host, const error_code& ec) {
  const bool noSuchHost = ec == asio::error::host_not_found || ec == asio::error::no_data;
  return "dial tcp: lookup " + host + ": " +
         (noSuchHost ? "no such host" : lowerFirst(ec.message()));
}

std::string tlsVerifyCause(long result) {
  // These codes all mean that no chain to a trusted root could be built, and share one text; an
  // expired certificate or a wrong name gets the library's own wording.
  switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    default:
      return std::string("tls: failed to verify certificate: ") +
             X509_verify_cert_error_string(result);
  }
}

// The cause of a failed read or write on an open connection.
std::string ioCause(std::string_view op, const tcp::socket& socket, const error_code& ec) {
  // These two tests must stay ahead of the category test: end_of_stream and partial_message belong
  // to the same category as the parse errors and would otherwise be called malformed.
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  // bad_version serves only to reach the category of Beast's HTTP errors.
  if (ec.category() == make_error_code(bhttp::error::bad_version).category()) {
    return "malformed HTTP response: " + ec.message();
  }
  if (ec.category() == asio::error::get_ssl_category()) return "tls: " + ec.message();
  // Asking a broken socket for its endpoints can fail; the overloads taking a code keep that from
  // throwing while a failure is being worded.
  error_code ignored;
  return std::string(op) + " tcp " + endpointText(socket.local_endpoint(ignored)) + "->" +
         endpointText(socket.remote_endpoint(ignored)) + ": " + std::string(op) + ": " +
         lowerFirst(ec.message());
}

// Sends the request and reads the answer over an open connection (plain or TLS).
template <class Stream>
awaitable<Result<ClientResponse>> converse(Stream& stream, const Target& target, const std::string& body,
                                           const HeaderList& headers, Progress& progress) {
  // Fetched once, yet it also shows a cancellation that arrives later, so each step below can test
  // it.
  const auto cs = co_await asio::this_coro::cancellation_state;
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target.pathAndQuery, 11};
  request.set(bhttp::field::host, target.hostHeader);
  request.set(bhttp::field::user_agent, "korvane-api");
  // insert adds a line even when the name is already present, where set would replace it, so a
  // repeated name in the list is sent repeatedly.
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment above.
  request.prepare_payload();
  // A second attempt shares this record with the first and must not inherit its flags.
  progress = Progress{};

  auto [writeEc, written] = co_await bhttp::async_write(stream, request, tuple);
  if (ended(writeEc, cs)) co_return aborted();
  if (writeEc) co_return fail(ioCause("write", beast::get_lowest_layer(stream), writeEc));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // Lifts the parser's default bound on the body, which leaves the deadline as the limit on a long
  // answer.
  parser.body_limit(boost::none);
  auto [headerEc, headerBytes] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
  // Bytes in the buffer count even if the parser has not accepted them, such as half a status
  // line. This is set before the returns below because the retry decision reads it after a
  // failure.
  progress.responseStarted = parser.got_some() || buffer.size() > 0;
  if (ended(headerEc, cs)) co_return aborted();
  if (headerEc) co_return fail(ioCause("read", beast::get_lowest_layer(stream), headerEc));
  progress.headersArrived = true;
  const unsigned status = parser.get().result_int();
  // The body of a refusal is neither read nor returned. It may still be on the wire, so reusable
  // stays false and the connection is not kept.
  if (status < 200 || status > 299) co_return ClientResponse{status, {}};

  auto [bodyEc, bodyBytes] = co_await bhttp::async_read(stream, buffer, parser, tuple);
  if (ended(bodyEc, cs)) co_return aborted();
  if (bodyEc) co_return fail(ioCause("read", beast::get_lowest_layer(stream), bodyEc));
  // Reached only with the whole body read, so the next exchange on this connection starts at a
  // fresh answer.
  progress.reusable = parser.keep_alive();
  co_return ClientResponse{status, std::move(parser.get().body())};
}

awaitable<Result<ClientResponse>> converseOn(OutboundConnection& connection, const Target& target,
                                             const std::string& body, const HeaderList& headers,
                                             Progress& progress) {
  // The TLS stream wraps the same socket, so once it exists the bytes must go through it and not
  // through the socket directly.
  if (connection.tls) co_return co_await converse(*connection.tls, target, body, headers, progress);
  co_return co_await converse(connection.socket, target, body, headers, progress);
}

// A new connection to the target: lookup, connect and, for HTTPS, the verified TLS handshake.
awaitable<Result<std::unique_ptr<OutboundConnection>>> connect(const Target& target) {
  const auto cs = co_await asio::this_coro::cancellation_state;
  auto [resolveEc, endpoints] = co_await resolve(target);
  if (ended(resolveEc, cs)) co_return aborted();
  if (resolveEc) co_return fail(lookupCause(target.host, resolveEc));

  auto connection = std::make_unique<OutboundConnection>(tcp::socket(co_await asio::this_coro::executor));
  tcp::socket& socket = connection->socket;
  std::optional<std::string> firstFailure;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    // async_connect opens a closed socket for the endpoint's own protocol, so going from an IPv6
    // to an IPv4 address needs the close.
    socket.close(ignored);
    auto [connectEc] = co_await socket.async_connect(endpoint, tuple);
    if (ended(connectEc, cs)) co_return aborted();
    if (!connectEc) {
      // Forgets the addresses that failed before this one: if the first of three refuses and the
      // second accepts, the connect has succeeded.
      firstFailure.reset();
      break;
    }
    // When every address fails, the first one's cause is reported.
    if (!firstFailure) {
      firstFailure =
          "dial tcp " + endpointText(endpoint) + ": connect: " + lowerFirst(connectEc.message());
    }
  }
  if (firstFailure) co_return fail(*firstFailure);
  // An empty address list skips the loop, leaving no failure recorded but no open socket either.
  if (!socket.is_open()) co_return fail("dial tcp: lookup " + target.host + ": no such host");
  if (!target.tls) co_return connection;

  connection->tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  auto& context = *connection->tlsContext;
  error_code setupEc;
  context.set_default_verify_paths(setupEc);
  if (setupEc) co_return fail("tls: " + setupEc.message());
  context.set_verify_mode(asio::ssl::verify_peer);
  // The stream refers to the socket inside the connection object. Handing on the unique_ptr leaves
  // that object in place; moving the object itself would not.
  connection->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, context);
  auto& stream = *connection->tls;
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // The expected identity must be set before the handshake, which does the checking. An address is
  // matched against the certificate's address entries, and no server name is sent because that
  // extension carries only names.
  if (target.hostIsAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    // A wildcard must fill a whole label: "*.example" may match, "w*.example" may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
  }
  auto [handshakeEc] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple);
  if (ended(handshakeEc, cs)) co_return aborted();
  if (handshakeEc) {
    // The certificate's result is looked at first, since the handshake's own code says less about
    // the cause; X509_V_OK means that the failure lay elsewhere.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) co_return fail(tlsVerifyCause(verified));
    co_return fail(ioCause("read", socket, handshakeEc));
  }
  co_return connection;
}

// The whole exchange, run as a coroutine of its own so that the deadline can race it. Its
// failures are bare causes; post() adds the URL. A kept connection is tried first; when the
// server had closed it before a byte of the answer came, the request goes once more on a new one.
awaitable<Result<ClientResponse>> exchange(Target target, std::string body, HeaderList headers,
                                           Progress& progress) {
  // Every wait below checks for cancellation itself and turns it into a value.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The cache is a service of the executor's context, made on first use, so that calls on the same
  // context share kept connections.
  auto& cache = asio::use_service<ConnectionCache>(asio::query(co_await asio::this_coro::executor,
                                                               asio::execution::context));
  auto connection = cache.take(target.origin);
  if (connection) {
    auto result = co_await converseOn(*connection, target, body, headers, progress);
    // A retry needs all three: a failure, no byte of an answer and no cancellation. A 503 is a
    // result and goes back to the caller, and a connection broken halfway through a body is not
    // tried again.
    const bool closedUnanswered = !result && !progress.responseStarted && !result.error().is(ErrorKind::cancelled);
    if (!closedUnanswered) {
      // A connection that is not handed back is closed when its owner here goes out of scope.
      if (progress.reusable) cache.keep(target.origin, std::move(connection));
      co_return result;
    }
  }
  auto opened = co_await connect(target);
  if (!opened) co_return fail(std::move(opened.error()));
  auto result = co_await converseOn(**opened, target, body, headers, progress);
  if (progress.reusable) cache.keep(target.origin, std::move(*opened));
  co_return result;
}

}  // namespace

// Works on the bare text, so that post() can also use it for a URL that did not parse. An
// authority of u:p@h becomes u:***@h; without a password the text is unchanged.
std::string redactPassword(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const auto authorityStart = schemeEnd + 3;
  // Ends the authority at the path, query or fragment, so that an "@" further on is not taken for
  // the end of the user information.
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto authority = url.substr(authorityStart, authorityEnd == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : authorityEnd - authorityStart);
  // The last "@" is used because a password may hold one unescaped: in u:p@q@h it is at 5 and the
  // colon at 1, giving u:***@h.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Searched only before the "@", so that the colon of a port is not mistaken for the one before a
  // password.
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authorityStart + colon + 1));
  out += "***";
  out += url.substr(authorityStart + at);
  return out;
}

awaitable<Result<ClientResponse>> post(std::string url, std::string body, HeaderList headers,
                                       std::chrono::milliseconds timeout) {
  // The result is a view into url, which must stay unchanged until targetOf has copied the pieces.
  // A relative reference parses too, and is refused there for its empty scheme.
  const auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    co_return fail("parse \"" + redactPassword(url) +
                   "\": invalid URL: " + parsed.error().message());
  }
  const auto shown = "Post \"" + redactPassword(url) + "\": ";
  auto target = targetOf(*parsed);
  if (!target) co_return fail(shown + target.error().message);
  for (const auto& [name, value] : headers) {
    if (!validHeaderValue(value)) {
      co_return fail(shown + "net/http: invalid header field value for \"" + name + "\"");
    }
  }
  // Awaiting anything once the caller is cancelled would throw; answer at once instead.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    co_return fail(shown + "context canceled", ErrorKind::cancelled);
  }

  const auto ex = co_await asio::this_coro::executor;
  // Starts counting here, so one timeout covers the lookup, connect, handshake, both attempts and
  // the reading of the body.
  asio::steady_timer deadline(ex, timeout);
  Progress progress;
  // The group cancels the loser but resumes only when both have finished, so exchange() can hold a
  // reference to progress in this frame.
  auto [order, exception, result, deadlineEc] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(
              ex, exchange(std::move(*target), std::move(body), std::move(headers), progress),
              asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (exception) co_return fail(shown + exceptionText(exception, "unknown failure"));
  // A finished answer or a real failure wins even if the timer expired at the same moment; only
  // the cancelled marker goes on to be worded below.
  if (result || !result.error().is(ErrorKind::cancelled)) {
    if (result || progress.headersArrived) co_return std::move(result);
    co_return fail(shown + result.error().message);
  }
  // The timer completes without an error only when it expired. If the exchange was stopped by the
  // caller, the timer was cancelled too and carries an error.
  const bool deadlinePassed = !deadlineEc;
  if (progress.headersArrived) {
    co_return fail(deadlinePassed ? "context deadline exceeded (Client.Timeout or context "
                                    "cancellation while reading body)"
                                  : "context canceled",
                   ErrorKind::cancelled);
  }
  co_return fail(
      shown + (deadlinePassed
                   ? "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
                   : "context canceled"),
      ErrorKind::cancelled);
}

}  // namespace kv::http
