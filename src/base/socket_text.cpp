/*
 * Formats socket endpoints and error words for messages, without changing its inputs.
 */
#include "base/socket_text.hpp"

namespace kv {

namespace asio = boost::asio;

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto a = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) return "[" + a.to_string() + "]:" + port;
  const auto v4 = a.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()) : a.to_v4();
  return v4.to_string() + ":" + port;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace kv
