// Fuzzes the multipart/form-data reader: the first byte's low bits pick the boundary's length
// (1 to 8, its bytes follow), the rest is the body. Every part read must be a view inside the
// body and carry a name; a violation aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length < 2) return 0;
  const std::size_t boundaryLength = 1 + (data[0] & 7);
  if (length < 1 + boundaryLength) return 0;
  const std::string_view boundary(reinterpret_cast<const char*>(data + 1), boundaryLength);
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + boundaryLength), length - 1 - boundaryLength);
  auto parts = kv::http::parseFormData(body, boundary);
  if (!parts) return 0;
  for (const auto& part : *parts) {
    const bool inside = part.body.data() >= body.data() && part.body.data() + part.body.size() <= body.data() + body.size();
    if (!inside || part.name.empty()) {
      std::fprintf(stderr, "bad part %s\n", part.name.c_str());
      std::abort();
    }
  }
  return 0;
}
