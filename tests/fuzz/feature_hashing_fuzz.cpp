// Fuzzes featureHashingEmbedding: the first byte picks the dimension, the rest is the text (any
// bytes). Every vector must have that many finite components and unit length, and a second call
// must give the same vector; a violation aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "embedding/feature_hashing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length < 1) return 0;
  // Mostly small dimensions, where buckets collide and signs cancel; 255 stands for the largest.
  const std::int64_t dim = data[0] == 255 ? kv::embedding::kMaxLocalDim : std::int64_t{data[0]} + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), length - 1);
  const auto vector = kv::embedding::featureHashingEmbedding(text, dim);
  double squares = 0;
  for (double x : vector) {
    if (!std::isfinite(x)) std::abort();
    squares += x * x;
  }
  if (static_cast<std::int64_t>(vector.size()) != dim || std::fabs(squares - 1.0) > 1e-9) {
    std::fprintf(stderr, "dim %lld: %zu components, squared length %.17g\n", static_cast<long long>(dim),
                 vector.size(), squares);
    std::abort();
  }
  if (kv::embedding::featureHashingEmbedding(text, dim) != vector) std::abort();
  return 0;
}
