/*
 * Opens a safetensors file and hands out its float tensors without copying them where alignment
 * allows. open() maps the file and fromBytes() borrows a buffer; both pass through parse(), which
 * reads the header length and the JSON header, then checks each tensor's type, shape and byte
 * range against the data that follows. tensor() relies on those checks and only compares type,
 * shape and alignment before returning a view. Views point into the mapping, the borrowed buffer
 * or the aligned copy, so that memory must outlive them.
 */
#include "models/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/codec.hpp"

namespace kv::models {

namespace {

// Bounds the text given to the JSON parser: a header length above 104,857,600 bytes is refused,
// however large the file is.
constexpr std::size_t kMaxHeaderBytes = 100 * 1024 * 1024;

// Bytes per element, or 0 for an unknown type, which parse() turns into an error. More types are
// known here than tensor() can return, so a file that also holds, say, I64 tensors still opens.
std::size_t elementSize(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

// For error messages: {2, 3} gives "[2,3]" and a scalar's empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

Result<SafetensorsFile> SafetensorsFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // An empty file is refused here because mmap does not accept a length of zero.
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return fail("weights file " + path + " is empty or unreadable");
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return fail("cannot map " + path + ": " + std::strerror(errno));
  const auto length = static_cast<std::size_t>(st.st_size);
  SafetensorsFile file;
  // The owner is set before parsing, so a failure in parse() also unmaps the file. The deleter
  // carries the length because munmap needs it.
  file.mapping_ = std::shared_ptr<const void>(p, [length](const void* q) { ::munmap(const_cast<void*>(q), length); });
  file.mapped_ = {static_cast<const std::byte*>(p), length};
  auto parsed = parse(std::move(file));
  if (!parsed) return fail("weights file " + path + ": " + parsed.error().message);
  return parsed;
}

// The bytes are borrowed and mapping_ stays empty: the caller must keep them alive as long as the
// file or its views are used, unless parse() had to make an aligned copy.
Result<SafetensorsFile> SafetensorsFile::fromBytes(std::span<const std::byte> bytes) {
  SafetensorsFile file;
  file.mapped_ = bytes;
  return parse(std::move(file));
}

Result<SafetensorsFile> SafetensorsFile::parse(SafetensorsFile file) {
  const auto bytes = file.mapped_;
  if (bytes.size() < 8) return fail("truncated: no header length");
  std::uint64_t headerLength = 0;
  // The length is little-endian, so the loop starts at the last byte. Bytes 10 01 in hexadecimal
  // followed by six zeros give 0x0110 = 272, and the data then starts at 8 + 272 = 280.
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | std::to_integer<std::uint8_t>(bytes[i]);
  // Subtracting 8 from the size, known to be at least 8, avoids the overflow that adding 8 to a
  // huge length could cause.
  if (headerLength > kMaxHeaderBytes || headerLength > bytes.size() - 8) return fail("truncated: header runs past the end");
  const std::string_view headerText(reinterpret_cast<const char*>(bytes.data() + 8), headerLength);
  auto header = json::parseValue(headerText);
  if (!header || !header->isObject()) return fail("the header is not a JSON object");
  file.data_ = bytes.subspan(8 + headerLength);
  if (reinterpret_cast<std::uintptr_t>(file.data_.data()) % alignof(float) != 0) {
    // Older writers did not pad the header, so the floats of such a file cannot be read in
    // place: its tensors are read from one aligned copy instead (the model's size in memory).
    auto copy = std::make_shared<std::vector<float>>((file.data_.size() + sizeof(float) - 1) / sizeof(float));
    // The vector's size is rounded up to whole floats, so 10 bytes get 3 floats. data_ keeps the
    // exact byte count, and the range checks below still use the true end.
    std::memcpy(copy->data(), file.data_.data(), file.data_.size());
    file.data_ = {reinterpret_cast<const std::byte*>(copy->data()), file.data_.size()};
    // Moving the shared pointer leaves the vector's buffer where it is, so data_ stays valid.
    file.alignedCopy_ = std::move(copy);
  }
  for (const auto& [name, value] : header->asObject()) {
    if (name == "__metadata__") continue;
    if (!value.isObject()) return fail("tensor " + name + ": not an object");
    const auto& o = value.asObject();
    const auto dtype = o.find("dtype"), shape = o.find("shape"), offsets = o.find("data_offsets");
    if (dtype == o.end() || !dtype->second.isString() || shape == o.end() || !shape->second.isArray() ||
        offsets == o.end() || !offsets->second.isArray() || offsets->second.asArray().size() != 2) {
      return fail("tensor " + name + ": dtype, shape or data_offsets missing");
    }
    Entry e;
    e.dtype = dtype->second.asString();
    const std::size_t size = elementSize(e.dtype);
    if (size == 0) return fail("tensor " + name + ": unknown dtype " + e.dtype);
    // Starts at 1 so that a scalar, whose shape is empty, counts one element. A dimension of 0
    // makes the count 0, and the tensor must then have an empty range.
    std::size_t count = 1;
    for (const auto& d : shape->second.asArray()) {
      // The upper bound keeps the conversion from double to a 64-bit integer within range.
      if (!d.isNumber() || d.asNumber() < 0 || d.asNumber() > 1e12) return fail("tensor " + name + ": bad shape");
      e.shape.push_back(static_cast<std::int64_t>(d.asNumber()));
      count *= static_cast<std::size_t>(e.shape.back());
    }
    const auto& range = offsets->second.asArray();
    if (!range[0].isNumber() || !range[1].isNumber() || range[0].asNumber() < 0 || range[1].asNumber() < range[0].asNumber()) {
      return fail("tensor " + name + ": bad data_offsets");
    }
    e.begin = static_cast<std::size_t>(range[0].asNumber());
    e.end = static_cast<std::size_t>(range[1].asNumber());
    // Offsets count from the start of data_, not of the file. begin is at most end, so checking
    // end covers both.
    if (e.end > file.data_.size()) return fail("truncated: tensor " + name + " runs past the end of the file");
    // An F32 tensor of shape [2,3] must span exactly 6 * 4 = 24 bytes. tensor() depends on this
    // when it derives the number of floats from the range.
    if (e.end - e.begin != count * size) return fail("tensor " + name + ": byte length does not match its shape");
    file.entries_.emplace(name, std::move(e));
  }
  if (file.alignedCopy_) {  // the mapping's pages would stay resident beside the copy
    file.mapping_.reset();
    // Cleared along with the mapping, since it would otherwise point at memory that may be
    // unmapped.
    file.mapped_ = {};
  }
  return file;
}

// The caller states the shape it expects, so a mismatch between model and weights ends in an error
// naming both shapes instead of reads at wrong positions.
Result<TensorView> SafetensorsFile::tensor(std::string_view name, std::vector<std::int64_t> expectedShape) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return fail("tensor " + std::string(name) + " is missing");
  const Entry& e = it->second;
  if (e.dtype != "F32") return fail("tensor " + std::string(name) + " is " + e.dtype + ", only F32 is supported");
  if (e.shape != expectedShape) {
    return fail("tensor " + std::string(name) + " has shape " + shapeText(e.shape) + ", expected " + shapeText(expectedShape));
  }
  const std::byte* begin = data_.data() + e.begin;
  // data_ itself is aligned for floats after parse(), so this fails when the tensor's own offset
  // is not a multiple of 4, such as 6.
  if (reinterpret_cast<std::uintptr_t>(begin) % alignof(float) != 0) {
    return fail("tensor " + std::string(name) + " is not aligned");
  }
  return TensorView{e.shape, {reinterpret_cast<const float*>(begin), (e.end - e.begin) / sizeof(float)}};
}

}  // namespace kv::models
