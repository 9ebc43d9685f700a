/*
 * Builds an HTTP answer as one string, head and body together. serializeResponse frames the body
 * by Content-Length, so that the connection can stay open afterwards. protocolErrorResponse sends
 * no length, so its body ends where the connection does. Both take the reason phrase from the same
 * table.
 */
#include "http/response_bytes.hpp"

#include <ctime>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace kv::http {

namespace {

const char* reasonPhrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: {
      const auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
      return r.empty() ? "status code" : r.data();
    }
  }
}

// "Date" header value, computed once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  // The text is formatted again only when the second changes. The returned view points into this
  // thread's buffer, so it must be used or copied before a later call on the thread overwrites it.
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {buf, len};
}

}  // namespace

std::string serializeResponse(const Response& res, bool http11, bool headRequest, bool close) {
  std::string out;
  out.reserve(160 + res.body.size());
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reasonPhrase(res.status);
  out += "\r\n";
  for (const auto& [k, v] : res.headers) out.append(k).append(": ").append(v).append("\r\n");
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not, so only an HTTP/1.0 answer
  // has to say keep-alive.
  if (close) out += "Connection: close\r\n";
  else if (!http11) out += "Connection: keep-alive\r\n";
  out.append("Date: ").append(httpDate()).append("\r\n");
  // For HEAD too this is the length of the body that is left out.
  out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n\r\n");
  if (!headRequest) out += res.body;
  return out;
}

std::string protocolErrorText(unsigned status) { return std::to_string(status) + " " + reasonPhrase(status); }

std::string protocolErrorResponse(unsigned status) {
  const std::string text = protocolErrorText(status);
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace kv::http
