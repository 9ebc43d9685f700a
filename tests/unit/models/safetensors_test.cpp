// Weights whose header leaves the tensor data unaligned (older writers did not pad it) are read
// as they are, not refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "models/safetensors.hpp"

namespace kv::models {
namespace {

// A file image of one F32 tensor [2] holding {1.5, -2}, its header padded to `headerBytes`.
std::vector<float> imageStorage(std::size_t headerBytes, std::span<const std::byte>& image) {
  std::string header = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  header.resize(headerBytes, ' ');
  std::vector<float> storage((8 + header.size() + 8) / sizeof(float) + 1);
  auto* bytes = reinterpret_cast<unsigned char*>(storage.data());
  const std::uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(length >> (8 * i));
  std::memcpy(bytes + 8, header.data(), header.size());
  const float values[] = {1.5f, -2.0f};
  std::memcpy(bytes + 8 + header.size(), values, sizeof values);
  image = {reinterpret_cast<const std::byte*>(bytes), 8 + header.size() + sizeof values};
  return storage;
}

TEST(Safetensors, ReadsTensorsWhateverTheHeaderAlignment) {
  for (const std::size_t headerBytes : {56u, 57u, 58u, 59u}) {
    SCOPED_TRACE(headerBytes);
    std::span<const std::byte> image;
    const auto storage = imageStorage(headerBytes, image);
    auto file = SafetensorsFile::fromBytes(image);
    ASSERT_TRUE(file) << file.error().message;
    auto t = file->tensor("t", {2});
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->data[0], 1.5f);
    EXPECT_EQ(t->data[1], -2.0f);
  }
}

}  // namespace
}  // namespace kv::models
