/*
 * Looks up headers and query parameters by scanning the stored text on each call, reads the body
 * at most once by keeping the outcome in the request, and replaces or appends response headers.
 */
#include "http/message.hpp"

#include "base/ascii.hpp"
#include "http/path.hpp"

namespace kv::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringAsciiCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

boost::asio::awaitable<BodyRead> Request::readBody() {
  if (!bodyRead) {
    bodyRead = BodyRead::complete;
    if (bodyReader) bodyRead = co_await bodyReader();
    bodyReader = nullptr;
  }
  co_return *bodyRead;
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  std::string_view q = rawQuery;
  // A pair that holds ";" or fails to decode is skipped and does not end the search: "k=%zz&k=1"
  // gives "1" for k. A bare "k" gives an empty string, not none.
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;  // not a separator, and not valid
    const std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    // The comparison is exact, unlike Request::header, so "location" and "Location" would become
    // two headers.
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace kv::http
