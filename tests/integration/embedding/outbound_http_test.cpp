// The outbound HTTP client's deadline, cancellation and transport failures against the stub, with
// deadlines far shorter than the embedding calls' own.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "closed_port.hpp"
#include "run_call.hpp"
#include "socket_probe.hpp"
#include "stub_suite.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using http::ClientResponse;

// The tests call http::post directly, below the embedding clients, so each can pick its own
// deadline, headers and address. The stub's mode decides how far an exchange gets: "hang" gives no
// answer, while "stall" stops halfway through the body. The expected text depends on that stage,
// and failures before the head is read name the request while later ones do not. runCall waits for
// a call to end; BackgroundCall leaves the test free to cancel it midway.
const std::string kAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
// Used once the head has arrived; from then on the message has no Post "URL" in front.
const std::string kReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

class OutboundHttp : public StubSuite {
 protected:
  static std::string url() { return stub_->baseURL() + "/embedding"; }
  // Sends the same 15-byte body each time, so tests vary just the address, deadline and headers.
  static boost::asio::awaitable<Result<ClientResponse>> call(std::string to,
                                                             std::chrono::milliseconds timeout,
                                                             http::HeaderList headers = {}) {
    return http::post(std::move(to), R"({"content":"x"})", std::move(headers), timeout);
  }
  // Polls until the condition holds; false after 30 s.
  template <class Condition>
  static bool eventually(Condition condition) {
    // The condition is tested before the clock, so it gets at least one try.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(OutboundHttp, DeadlineCoversEveryStageAndIsWordedByIt) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds deadline;
    std::string want;
  } cases[] = {
      {"hang", 300ms, "Post \"" + url() + "\": " + kAwaitingHeaders},
      // Long enough for the head to have arrived on a loaded machine, so that the body's wording is due.
      {"stall", 3s, kReadingBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    stub_->behave(inMode(c.mode));
    const auto started = std::chrono::steady_clock::now();
    const auto r = runCall(call(url(), c.deadline));
    // Shows that the failure was not reported before the deadline had run out.
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // A passed deadline has the same error kind as a cancellation by the caller; the message alone
    // tells the two apart.
    EXPECT_TRUE(r.error().is(ErrorKind::cancelled));
  }
}

TEST_F(OutboundHttp, CancellationAbandonsTheCallAtOnce) {
  // The cancellation comes once the call is in the stage the case is about: for "stall", once the
  // client has read what the stub sent (its head and half the body).
  const auto requested = [] { return !stub_->requests().empty(); };
  const auto headRead = [] { return receivedAndReadAll(stub_->port()); };
  struct Case {
    const char* mode;
    // A plain function pointer is enough because the lambdas capture nothing: stub_ is a static
    // member.
    bool (*reached)();
    std::string want;
  } cases[] = {
      {"hang", requested, "Post \"" + url() + "\": context canceled"},
      {"stall", headRead, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the recorded requests, so that an earlier case's call cannot satisfy the wait for
    // this one.
    stub_->reset();
    stub_->behave(inMode(c.mode));
    BackgroundCall<Result<ClientResponse>> pending(call(url(), 60s));
    ASSERT_TRUE(eventually(c.reached));
    pending.cancel();
    // Far inside the 60 s deadline: only the cancellation can have ended it.
    const auto r = pending.wait(30s);
    // Empty if the call has not ended within the 30 s.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, c.want);
    EXPECT_TRUE(r->error().is(ErrorKind::cancelled));
  }
}

TEST_F(OutboundHttp, AnswersAndBodies) {
  auto slowly = answering(201, "{\"a\":1}");
  // The delay of 200 ms is far below the 10 s deadline, so a late answer must still succeed.
  slowly.delayMs = 200;
  stub_->behave(slowly);
  auto slow = runCall(call(url(), 10s));
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->status, 201u);
  EXPECT_EQ(slow->body, "{\"a\":1}");

  // A 503 is a response and not a failure at this level; it is the embedding clients that turn
  // such a status into an error.
  stub_->behave(answering(503, "overloaded"));
  auto refused = runCall(call(url(), 10s));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, "");  // not read

  // The connection ends before the whole body has come, so the call fails and the part received is
  // not handed out as a response.
  stub_->behave(inMode("truncate"));
  auto broken = runCall(call(url(), 10s));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "unexpected EOF");
}

TEST_F(OutboundHttp, RequestAsSent) {
  http::HeaderList headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}};
  ASSERT_TRUE(runCall(call(stub_->baseURL() + "/embedding?x=1", 10s, headers)));
  const auto seen = stub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/embedding?x=1");
  EXPECT_EQ(seen[0].body, R"({"content":"x"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Extra"), "1");
  // Length and Host are not in the list passed in, so the client adds them itself; {"content":"x"}
  // is 15 bytes, and Host includes the port because it is not the default one.
  EXPECT_EQ(seen[0].header("Content-Length"), "15");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(stub_->port()));
}

TEST_F(OutboundHttp, TransportFailures) {
  // Stays in scope for all cases, so the refused address cannot start to accept connections
  // meanwhile.
  const ClosedPort port;
  const std::string closed = port.address();
  // The cases fail at different points: parsing the URL, checking scheme, host and headers,
  // looking up the name, and connecting. A password is shown as *** in each text, even where the
  // URL cannot be parsed for want of the closing bracket. The .invalid domain is reserved, so its
  // lookup is bound to fail.
  struct Case {
    const char* name;
    std::string url;
    http::HeaderList headers;
    std::string want;
  } cases[] = {
      {"refused",
       "http://" + closed + "/embedding",
       {},
       "Post \"http://" + closed + "/embedding\": dial tcp " + closed +
           ": connect: connection refused"},
      {"password hidden",
       "http://user:secret@" + closed + "/embedding",
       {},
       "Post \"http://user:***@" + closed + "/embedding\": dial tcp " + closed +
           ": connect: connection refused"},
      {"unknown host",
       "http://nosuchhost.invalid/embedding",
       {},
       "Post \"http://nosuchhost.invalid/embedding\": dial tcp: lookup nosuchhost.invalid: no such "
       "host"},
      {"unsupported scheme",
       "ftp://user:secret@h/embedding",
       {},
       "Post \"ftp://user:***@h/embedding\": unsupported protocol scheme \"ftp\""},
      {"no host",
       "http:///embedding",
       {},
       "Post \"http:///embedding\": http: no Host in request URL"},
      {"header value with a line break",
       url(),
       {{"Authorization", "Bearer a\r\nX-Evil: 1"}},
       "Post \"" + url() + "\": net/http: invalid header field value for \"Authorization\""},
      {"unparsable",
       "http://user:secret@[::1/embedding",
       {},
       "parse \"http://user:***@[::1/embedding\": invalid URL: mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runCall(call(c.url, 10s, c.headers));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  // The line-break case is the one aimed at the stub, so an empty list shows that its header was
  // refused before any request went out.
  EXPECT_TRUE(stub_->requests().empty());
}

}  // namespace
}  // namespace kv::test
