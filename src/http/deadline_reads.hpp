#pragma once
// The connection's socket as the request parser reads it within a step that has a deadline: a
// read that begins once the deadline has passed fails at once, as one that the deadline cancelled
// does (operation_aborted). Cancelling the socket ends only a read that waits; while a client
// sends without pause each read completes at once and its completion starts the next, so a
// deadline that falls between two of them would be lost, and the step would run on unbounded.
#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace kv::http {

class DeadlineReads {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // `passed` says whether the step's deadline has passed; the socket and it outlive the reads.
  DeadlineReads(boost::asio::ip::tcp::socket& socket, const bool& passed) : socket_(socket), passed_(passed) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          if (!passed_) return socket_.async_read_some(into, std::move(handler));
          const boost::system::error_code aborted = boost::asio::error::operation_aborted;
          boost::asio::post(socket_.get_executor(), boost::asio::append(std::move(handler), aborted, std::size_t{0}));
        },
        token, buffers);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  const bool& passed_;
};

}  // namespace kv::http
