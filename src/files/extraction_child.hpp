#pragma once
// The extraction child: the service binary started again with kExtractionChildFlag, given the
// file on standard input, writing what it made of it on standard output as one JSON record
// (ChildAnswer), then exiting 0. Before it reads a byte it bounds itself (setrlimit, soft and hard
// alike, so that nothing it runs can lift them): CPU time, address space (with AddressSanitizer,
// whose shadow memory would not fit one, the sanitizer's own RSS bound instead), no core file, few
// descriptors; and it dies with the service (PR_SET_PDEATHSIG).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "chunking/structured_text.hpp"
#include "json/codec.hpp"

namespace kv::files {

inline constexpr std::string_view kExtractionChildFlag = "--extract-file";

// The child's answer: the text, or the reason the file was refused (the client's 422 message).
struct ChildAnswer {
  std::string refusal;
  std::optional<chunking::StructuredText> text;
  static constexpr std::string_view jsonName = "ChildAnswer";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::fieldOmitEmpty("refusal", &ChildAnswer::refusal),
                           json::fieldOmitEmpty("text", &ChildAnswer::text));
  }
};

// The child's arguments after the flag: format name, page cap, CPU seconds, memory bytes.
// Gives the process's exit status; 2 for arguments it cannot read.
int runExtractionChild(int argc, char** argv);

}  // namespace kv::files
