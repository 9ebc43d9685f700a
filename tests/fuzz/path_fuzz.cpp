// Any input: cleaning is idempotent, the result is absolute, and it has no empty, "." or ".."
// segments; decoding never reads past the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)kv::http::percentDecode(text, true);
  const std::string cleaned = kv::http::cleanPath(text);
  if (cleaned.empty() || cleaned[0] != '/') std::abort();
  if (kv::http::cleanPath(cleaned) != cleaned) std::abort();
  const std::string core = cleaned.size() > 1 && cleaned.back() == '/' ? cleaned.substr(0, cleaned.size() - 1) : cleaned;
  if (core != "/" && (core.find("//") != std::string::npos || (core + "/").find("/./") != std::string::npos ||
                      (core + "/").find("/../") != std::string::npos))
    std::abort();
  return 0;
}
