#pragma once
// Extraction in a child process (extraction_child.hpp), so that a hostile or broken file costs
// one refused request and never the service: a crash, a loop or a runaway allocation ends the
// child, which is bounded in CPU time and memory, killed when it outlives its wall-clock bound
// or its request, and always reaped. Nothing of it stays: the file travels in an anonymous
// memory file, the text back through a pipe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "chunking/structured_text.hpp"
#include "files/file_type.hpp"

namespace kv::files {

struct ExtractionBounds {
  std::int64_t maxPages = 2000;         // MAX_FILE_PAGES
  std::chrono::seconds cpuTime{30};     // FILE_CPU_SECONDS
  std::size_t memoryBytes = 2ull << 30; // FILE_MEMORY_BYTES
  std::size_t maxTextBytes = 0;         // the child's answer beyond this is refused
};

// The longest the child may live: its CPU bound twice over and a margin, for a busy machine.
std::chrono::seconds wallTimeFor(const ExtractionBounds& bounds);

// The file's text with structure. Refusals of the file (the client's 422) fail with
// ErrorKind::invalid and their reason: the extractor's own (extract.hpp), or "parsing the file
// took more than %d s of CPU time", "parsing the file did not finish within %d s", "the file's
// text is larger than %d bytes", "the file could not be parsed (the parser stopped: %s)". A child
// that cannot be started fails with ErrorKind::plain. Honours the caller's cancellation: the
// child is killed and reaped. The caller's executor runs the waits.
boost::asio::awaitable<Result<chunking::StructuredText>> extractIsolated(Format format, std::string_view content,
                                                                         const ExtractionBounds& bounds);

}  // namespace kv::files
