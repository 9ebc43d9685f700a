/*
 * Reads a file upload from a request in either of two shapes, a multipart form or a bare body with
 * query parameters. The media type picks the reader, and both store the text fields through the
 * same setter. The file's content stays a view into the request body, so the request must outlive
 * the result and its body must stay unchanged.
 */
#include "kb/file_upload.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "http/multipart.hpp"

namespace kv::kb {
namespace {

// The field of the upload that a name sets, or none for a name the route does not take.
std::optional<std::string>* fieldNamed(FileUpload& upload, std::string_view name) {
  if (name == "metadata") return &upload.metadata;
  if (name == "chunk_size") return &upload.chunkSize;
  if (name == "chunk_overlap") return &upload.chunkOverlap;
  return nullptr;
}

// A repeated name overwrites the earlier value, so the last one in a form wins.
Result<void> setField(FileUpload& upload, std::string_view name, std::string value) {
  if (name == "collection") {
    upload.collection = std::move(value);
  } else if (name == "doc_id") {
    upload.docId = std::move(value);
  } else if (auto* field = fieldNamed(upload, name)) {
    *field = std::move(value);
  } else {
    return fail("unknown field " + std::string(name), ErrorKind::invalid);
  }
  return {};
}

Result<FileUpload> fromForm(const http::Request& req, std::string_view contentType) {
  const auto boundary = http::formDataBoundary(contentType);
  if (!boundary) return fail("multipart body has no boundary", ErrorKind::invalid);
  auto parts = http::parseFormData(req.body, *boundary);
  if (!parts) return fail(parts.error());
  FileUpload upload;
  bool haveFile = false;
  for (auto& part : *parts) {
    // Matched before the setter, which would refuse this name as unknown. A later "file" part
    // replaces the content, type and filename of an earlier one.
    if (part.name == "file") {
      haveFile = true;
      upload.content = part.body;
      upload.contentType = std::move(part.contentType);
      upload.filename = part.filename.value_or("");
      continue;
    }
    if (auto ok = setField(upload, part.name, std::string(part.body)); !ok) return fail(ok.error());
  }
  if (!haveFile || upload.content.empty()) return fail("file is required", ErrorKind::invalid);
  return upload;
}

Result<FileUpload> fromBody(const http::Request& req) {
  FileUpload upload;
  upload.content = req.body;
  upload.contentType = std::string(req.header("Content-Type").value_or(""));
  upload.filename = req.queryParam("filename").value_or("");
  for (const auto name : kFileUploadFields) {
    if (auto value = req.queryParam(name)) {
      // Cannot refuse a name here, since the setter knows each one in the list.
      if (auto ok = setField(upload, name, std::move(*value)); !ok) return fail(ok.error());
    }
  }
  // A parameter the route does not take is refused rather than ignored: a typo would otherwise
  // store the file under other settings than the client meant.
  std::string_view q = req.rawQuery;
  // Walks the raw pairs: in "filename=a.pdf&chunk_sise=5" the first passes and the second is
  // refused by name.
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Without '=' the whole pair is the name.
    const std::string_view name = pair.substr(0, pair.find('='));
    // Stray separators, as in "a&&b", give empty names and are skipped; "filename" is not in the
    // list, so it is let through here.
    if (name.empty() || name == "filename") continue;
    if (std::find(std::begin(kFileUploadFields), std::end(kFileUploadFields), name) == std::end(kFileUploadFields)) {
      return fail("unknown field " + std::string(name), ErrorKind::invalid);
    }
  }
  if (upload.content.empty()) return fail("file is required", ErrorKind::invalid);
  return upload;
}

}  // namespace

Result<FileUpload> readFileUpload(const http::Request& req) {
  const auto type = req.header("Content-Type").value_or("");
  // Parameters are cut off for the comparison only; the form reader gets the full header value
  // because it needs the boundary. A missing header leads to the bare body reader.
  if (equalsIgnoringAsciiCase(trimHttpSpace(type.substr(0, type.find(';'))), "multipart/form-data")) return fromForm(req, type);
  return fromBody(req);
}

}  // namespace kv::kb
