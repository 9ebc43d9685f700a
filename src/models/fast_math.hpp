#pragma once
// erf and exp in float, branch-free so that the compiler vectorises the loops that call them:
// GELU and the attention softmax took more time than the matrix products with the C library's
// std::erf and std::exp. erf: a rational approximation on [-4, 4] (the form Eigen uses), within
// 4e-7 of the exact value; exp: Cephes' range reduction and polynomial, within 2 ulp, for inputs
// of at most 0 down to -87 (below that it gives 0), which is all the softmax asks after
// subtracting the row's maximum.
#include <algorithm>
#include <bit>
#include <cstdint>

namespace kv::models {

inline float fastErf(float a) {
  const float x = std::min(std::max(a, -4.0f), 4.0f);
  const float x2 = x * x;
  float p = -2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  p = p * x;
  float q = -1.45660718464996e-05f;
  q = q * x2 + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  return p / q;
}

// exp(x) for x <= 0.
inline float fastExpNonPositive(float x) {
  x = std::max(x, -87.0f);
  const float n = static_cast<float>(static_cast<std::int32_t>(x * 1.44269504088896341f - 0.5f));  // floor(x / ln 2 + 0.5) for x <= 0
  const float r = x - n * 0.693359375f - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const auto scale = std::bit_cast<float>(static_cast<std::int32_t>((static_cast<std::int32_t>(n) + 127) << 23));
  return p * scale;
}

}  // namespace kv::models
