// Fuzzes the Markdown extraction: cmark's tree walked by our code, for any bytes.
#include <cstdint>
#include <string_view>

#include "files/extract.hpp"
#include "markup_fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  checkStructuredText(kv::files::extractMarkdown(std::string_view(reinterpret_cast<const char*>(data), length)));
  return 0;
}
