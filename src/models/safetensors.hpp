#pragma once
// A safetensors weights file, memory-mapped read-only: the JSON header is checked whole (every
// tensor's offsets inside the file, its byte length matching its shape and type) before any
// tensor is handed out, so a truncated or corrupt file fails here, never during inference. Data
// that an unpadded header leaves unaligned is copied once, aligned.
// Immutable once opened; safe to share between threads. The mapping lives as long as the object.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::models {

struct TensorView {
  std::vector<std::int64_t> shape;
  std::span<const float> data;  // row-major
};

class SafetensorsFile {
 public:
  SafetensorsFile() = default;  // holds no tensor
  // Maps path and checks its header. Only F32 tensors can be read (others are listed but refused
  // by tensor()).
  static Result<SafetensorsFile> open(const std::string& path);
  // Checks a file image already in memory (kept by the caller for the object's lifetime).
  static Result<SafetensorsFile> fromBytes(std::span<const std::byte> bytes);

  bool has(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  // The tensor of that name, checked to hold the expected shape.
  Result<TensorView> tensor(std::string_view name, std::vector<std::int64_t> expectedShape) const;

 private:
  struct Entry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::size_t begin = 0, end = 0;  // in the data section
  };
  static Result<SafetensorsFile> parse(SafetensorsFile file);

  std::shared_ptr<const void> mapping_;  // unmaps when the last copy goes; null for fromBytes
  std::span<const std::byte> mapped_;    // the whole file
  std::span<const std::byte> data_;    // after the header, or its aligned copy
  std::shared_ptr<const std::vector<float>> alignedCopy_;  // when the header left the data unaligned
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kv::models
