#pragma once
// multipart/form-data bodies (RFC 7578), what an upload form or `curl -F` sends: the parts with
// their names, file names and types, as views into the body. Pure functions; no allocation per
// byte of content.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::http {

struct FormPart {
  std::string name;         // of Content-Disposition
  std::optional<std::string> filename;
  std::string contentType;  // as sent, empty when absent
  std::string_view body;    // into the parsed body
};

// The boundary of a Content-Type value of multipart/form-data (quoted or not, 1 to 70
// characters); none for another type or without one.
std::optional<std::string> formDataBoundary(std::string_view contentType);

// The most parts a body may hold.
inline constexpr std::size_t kMaxFormParts = 64;

// The parts of a body between its first delimiter and its closing one; text before the first
// and after the last is ignored, as the format says. Fails (ErrorKind::invalid) with
// "multipart body is malformed: %s" on a missing closing delimiter, a part without a header
// block's end or a Content-Disposition of form-data with a name, or more than kMaxFormParts parts.
Result<std::vector<FormPart>> parseFormData(std::string_view body, std::string_view boundary);

}  // namespace kv::http
