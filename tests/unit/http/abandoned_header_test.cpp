// A header block that a client abandons part-way (it sends much of one and goes) holds its
// connection's buffer like a large request: it must count toward the burst that gives memory
// back, or that memory stays until some large request completes.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/connection_set.hpp"
#include "http/memory_return.hpp"
#include "http/router.hpp"
#include "http/server_connection.hpp"

namespace kv::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves one connection that receives the bytes and then its client's close; returns once the
// server's side has ended.
void sendAndLeave(const std::string& bytes) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto router = std::make_shared<const Router>();
  HeaderBudget headerBudget(ServerLimits{}.pendingHeaderBytes);
  ConnectionSet connections(headerBudget);
  auto run = [&]() -> asio::awaitable<void> {
    tcp::socket client(ioc);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket served = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(ioc, serveConnection(std::move(served), router, ServerLimits{}, connections, AccessLog::off),
                   asio::detached);
    co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
    client.close();
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
}

TEST(AbandonedHeader, CountsTowardTheMemoryReturnWhenLarge) {
  const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  struct Case {
    std::size_t padding;
    std::size_t noted;
  } cases[] = {{512 * 1024, 1}, {1024, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    const std::size_t before = largeRequestsNoted();
    sendAndLeave(start + std::string(c.padding, 'p'));
    EXPECT_EQ(largeRequestsNoted() - before, c.noted);
  }
}

}  // namespace
}  // namespace kv::http
