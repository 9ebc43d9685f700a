#pragma once
// Splits one document into overlapping chunks along its paragraphs, for embedding chunk by chunk.
//
// Every length here (size limit, overlap, paragraph, chunk) counts Unicode code points. The
// functions are pure: no state, no I/O, no failure for any input; any number of threads may call
// them at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::chunking {

// The chunks of a UTF-8 text, in order; never empty.
//
// A size of 0 or less gives the text itself, byte for byte. Otherwise CR LF pairs become LF,
// whole paragraphs are packed into a chunk while the chunk stays within `size` (paragraphs joined
// by two LF), a chunk that follows a full chunk of packed paragraphs starts with that chunk's last
// `overlap` code points, and a paragraph longer than `size` becomes windows of splitByRunes.
// A text without a non-blank line gives one empty chunk. Bytes that are not valid UTF-8 come out
// as U+FFFD (callers pass valid UTF-8).
std::vector<std::string> splitIntoChunks(std::string_view text, std::int64_t size,
                                         std::int64_t overlap);

// splitIntoChunks(text, size, overlap).size(), computed without making the chunks: what a
// caller checks against a bound before any chunk is built.
std::uint64_t countChunks(std::string_view text, std::int64_t size, std::int64_t overlap);

// The paragraphs of a text, in order (none for a text of blank lines): maximal runs of lines that
// hold something besides White_Space, joined by one LF, each line kept as it is. A paragraph is a
// view into `text`, valid as long as the text it came from.
std::vector<std::u32string_view> splitParagraphs(std::u32string_view text);

// Windows of `size` code points over a text, each sharing the effective overlap with the one
// before (`overlap` if positive, else 0; when that is `size` or more, `size` / 4); the last window
// may be shorter. A text of at most `size` code points, or a size below 1, gives the text as its
// one window. The windows are views into `text`.
std::vector<std::u32string_view> splitByRunes(std::u32string_view text, std::int64_t size,
                                              std::int64_t overlap);

}  // namespace kv::chunking
