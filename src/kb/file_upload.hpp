#pragma once
// What a client sends to POST /kb/files, read from either form it may take: multipart/form-data
// (field "file" with the file, the others as text fields) or the file as the whole body with its
// own Content-Type and the fields in the query (plus "filename" there).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/message.hpp"

namespace kv::kb {

struct FileUpload {
  std::string_view content;  // into the request's body
  std::string contentType;   // the file's declared Content-Type, as sent
  std::string filename;      // empty when not given
  std::string collection;
  std::string docId;
  std::optional<std::string> metadata;  // JSON text, as sent
  std::optional<std::string> chunkSize;
  std::optional<std::string> chunkOverlap;
};

// The fields besides the file that a client may send.
inline constexpr std::string_view kFileUploadFields[] = {"collection", "doc_id", "metadata", "chunk_size", "chunk_overlap"};

// The upload of a request whose body has been read. Fails (ErrorKind::invalid, 400) with
// "file is required" when there is no file or it is empty, "unknown field %s" for a form field
// or a query parameter that the route does not take, "multipart body has no boundary", or the
// multipart reader's message.
Result<FileUpload> readFileUpload(const http::Request& req);

}  // namespace kv::kb
