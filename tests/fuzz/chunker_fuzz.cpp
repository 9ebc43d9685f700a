// Fuzzes splitIntoChunks: the first byte picks the size, the second the overlap, the rest is the
// text. Every output must pass the cover check of the unit tests; a violation aborts.
// A parameter byte counts from '0' (so ":3" is size 10, overlap 3, and seeds stay readable text);
// bytes 0 to 4 stand for extremes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "../unit/chunking/chunk_cover.hpp"
#include "chunking/chunker.hpp"

namespace {

// Mostly small values, where windows, tails and separators meet, with the extremes mixed in.
std::int64_t parameter(std::uint8_t byte) {
  constexpr std::int64_t kExtremes[] = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                        std::numeric_limits<std::int64_t>::max(), 1 << 20};
  constexpr std::uint8_t kCount = sizeof kExtremes / sizeof kExtremes[0];
  return byte < kCount ? kExtremes[byte] : std::int64_t{byte} - '0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length < 2) return 0;
  const std::int64_t size = parameter(data[0]);
  const std::int64_t overlap = parameter(data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), length - 2);

  const auto chunks = kv::chunking::splitIntoChunks(text, size, overlap);
  const std::string violation =
      kv::chunking::test_support::coverViolation(text, size, overlap, chunks);
  if (!violation.empty()) {
    std::fprintf(stderr, "size %lld, overlap %lld: %s\n", static_cast<long long>(size),
                 static_cast<long long>(overlap), violation.c_str());
    std::abort();
  }
  return 0;
}
