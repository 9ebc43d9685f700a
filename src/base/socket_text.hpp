#pragma once
// Socket addresses and system errors in the words of the service's messages and log lines:
// "127.0.0.1:8080", "[::1]:8080", "connect: connection refused".
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace kv {

// "address:port", an IPv6 address in brackets; an IPv4-mapped IPv6 address is shown as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The text with its first letter in lower case ("Connection refused" becomes "connection refused").
std::string lowerFirst(std::string text);

}  // namespace kv
