#include "files/settings.hpp"

#include "base/settings.hpp"

namespace kv::files {

Result<FileLimits> readFileLimits() {
  FileLimits limits;
  for (auto r : {readPositive("MAX_FILE_BYTES", limits.maxFileBytes),
                 readPositive("MAX_FILE_PAGES", limits.extraction.maxPages),
                 readPositive("FILE_CPU_SECONDS", limits.extraction.cpuTime),
                 readPositive("FILE_MEMORY_BYTES", limits.extraction.memoryBytes)}) {
    if (!r) return fail(std::move(r.error()));
  }
  // Text is at most as long as the file for the text formats; a PDF's compressed streams can
  // hold more, and its answer carries each block's heading path.
  limits.extraction.maxTextBytes = 2 * limits.maxFileBytes + (1u << 20);
  return limits;
}

}  // namespace kv::files
