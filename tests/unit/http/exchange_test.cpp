#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace kv::http {
namespace {

// The request loop's decisions for each way a request can go, driven without a socket: what the
// client watch may do while the handler runs, how a broken body is answered, and whether the
// connection keeps the client after the answer.
TEST(Exchange, EachWayARequestGoesDecidesTheNextStep) {
  struct Case {
    std::string name;
    bool bodyPending;
    std::function<void(Exchange&)> events;  // what happens during the request
    bool bodyOpen;                          // the watch must wait for the handler's body read
    bool watchMayRead;
    std::optional<unsigned> brokenAnswer;   // set: the connection answers this itself (499: nobody)
    bool keepsAlive;                        // the answer lets the connection stay open
    bool continues;                         // a next request is read after a written answer
  };
  const Case cases[] = {
      {"no body", false, [](Exchange&) {}, false, true, std::nullopt, true, true},
      {"a body not yet asked for", true, [](Exchange&) {}, true, false, std::nullopt, true, true},
      {"a body read whole", true, [](Exchange& e) { e.bodySettled(); }, false, true, std::nullopt, true, true},
      {"a body too slow", true, [](Exchange& e) { e.bodyBroke(408); }, false, false, 408, true, true},
      {"a malformed body", true, [](Exchange& e) { e.bodyBroke(400); }, false, false, 400, true, true},
      {"a client gone while its body came", true, [](Exchange& e) { e.bodyBroke(std::nullopt); }, false, false, 499,
       true, true},
      {"a client that ended its side", false, [](Exchange& e) { e.peerEnded(); }, false, true, std::nullopt, true, false},
      {"a server draining", false, [](Exchange& e) { e.drain(); }, false, true, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange;
    exchange.begin(c.bodyPending);
    c.events(exchange);
    EXPECT_EQ(exchange.bodyOpen(), c.bodyOpen);
    EXPECT_EQ(exchange.watchMayRead(), c.watchMayRead);
    const auto broken = exchange.broken();
    EXPECT_EQ(broken ? std::optional<unsigned>(broken->traced()) : std::nullopt, c.brokenAnswer);
    if (broken) {
      EXPECT_EQ(broken->refusal.has_value(), *c.brokenAnswer != 499);
    }
    EXPECT_EQ(exchange.keepsAlive(true), c.keepsAlive);
    EXPECT_EQ(exchange.continues(true, true), c.continues);
    // An answer that was not written, or a request that asked to close, ends the connection.
    EXPECT_FALSE(exchange.continues(false, true));
    EXPECT_FALSE(exchange.continues(true, false));
    EXPECT_FALSE(exchange.keepsAlive(false));
  }
}

// A next request starts with its own body state; what ends the connection stays.
TEST(Exchange, ANextRequestStartsAfreshButTheConnectionEndStays) {
  Exchange exchange;
  exchange.begin(true);
  exchange.bodySettled();
  exchange.peerEnded();
  exchange.begin(true);
  EXPECT_TRUE(exchange.bodyOpen());
  EXPECT_FALSE(exchange.broken());
  EXPECT_FALSE(exchange.continues(true, true));
}

}  // namespace
}  // namespace kv::http
