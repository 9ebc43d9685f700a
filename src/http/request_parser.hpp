#pragma once
// Reads one request into a Request. Header values of any size up to the header-block limit are
// kept (the stock Beast container caps a single field at 64 KiB); the body's bound is the
// caller's (body_limit). A request with Transfer-Encoding must end it in chunked, name chunked
// once and carry no Content-Length; otherwise its body length is ambiguous (a proxy in front may
// frame it differently) and the header fails with bad_transfer_encoding. One that also names a
// coding this server does not apply (gzip, chunked) fails the same way with unknownCoding() set:
// it is answered 501, not read as if the coding were not there.
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "base/ascii.hpp"

#include "http/message.hpp"

namespace kv::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  bool unknownCoding() const { return unknownCoding_; }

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
    if (f == boost::beast::http::field::transfer_encoding) {
      codings_ += codings_.empty() ? "" : ",";
      codings_.append(value.data(), value.size());
    }
    req_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    if (codings_.empty()) return;
    // Beast itself refuses only some of these orders (Content-Length first, or a chunked coding).
    std::size_t chunkedCount = 0;
    bool lastIsChunked = false;
    std::string_view rest = codings_;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trimHttpSpace(rest.substr(0, comma));
      lastIsChunked = equalsIgnoringAsciiCase(coding, "chunked");
      if (lastIsChunked) {
        ++chunkedCount;
      } else if (!coding.empty()) {
        unknownCoding_ = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!lastIsChunked || chunkedCount != 1 || content_length()) {
      unknownCoding_ = false;  // the framing itself is wrong: that is the client's error
      ec = boost::beast::http::error::bad_transfer_encoding;
    } else if (unknownCoding_) {
      ec = boost::beast::http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The caller has checked a declared length against its bound before reading.
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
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
  std::string codings_;  // every Transfer-Encoding value, joined by commas
  bool unknownCoding_ = false;
};

}  // namespace kv::http
