#pragma once
// Reads one request into a Request. Header values of any size up to the header-block limit are
// kept (the stock Beast container caps a single field at 64 KiB), bodies are unlimited. A request
// with Transfer-Encoding must end it in chunked and carry no Content-Length; otherwise its body
// length is ambiguous (a proxy in front may frame it differently) and the header fails with
// bad_transfer_encoding.
#include <boost/beast/http/basic_parser.hpp>

#include "http/message.hpp"

namespace kv::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override {
    if (f == boost::beast::http::field::transfer_encoding) transferEncoding_ = true;
    req_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    // Beast itself refuses only some of these orders (Content-Length first, or a chunked coding).
    if (transferEncoding_ && (!chunked() || content_length())) ec = boost::beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Reserve only a bounded amount up front: the client's length is not trusted for memory.
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  bool transferEncoding_ = false;
};

}  // namespace kv::http
