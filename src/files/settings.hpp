#pragma once
// The bounds of file ingestion, read once at start from the environment (plain positive
// integers; readPositive's rules and message, base/settings.hpp):
//   MAX_FILE_BYTES     the largest file, checked before its body is read   (64 MiB)
//   MAX_FILE_PAGES     the most pages of a PDF                             (2000)
//   FILE_CPU_SECONDS   CPU time of one file's extraction                   (30)
//   FILE_MEMORY_BYTES  memory of one file's extraction                     (2 GiB)
#include <cstddef>

#include "base/error.hpp"
#include "files/isolated_extraction.hpp"

namespace kv::files {

struct FileLimits {
  std::size_t maxFileBytes = 64u << 20;
  ExtractionBounds extraction;  // maxTextBytes: twice the largest file and a MiB
};

Result<FileLimits> readFileLimits();

}  // namespace kv::files
