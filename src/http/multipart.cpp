/*
 * Splits a form upload in two steps: formDataBoundary takes the boundary out of the Content-Type
 * value, and parseFormData cuts the body at it and hands each piece to readPart. Both the
 * Content-Type and a part's Content-Disposition go through forEachParameter, which consumes its
 * input from the front. Part contents stay views, so the body's storage must outlive the parts.
 * One malformed part fails the whole body.
 */
#include "http/multipart.hpp"

#include "base/ascii.hpp"

namespace kv::http {
namespace {

unexpected<Error> malformed(std::string_view why) {
  return fail("multipart body is malformed: " + std::string(why), ErrorKind::invalid);
}

// One parameter value: a quoted string (with backslash escapes) or a token; advances `rest`.
std::string parameterValue(std::string_view& rest) {
  std::string out;
  if (rest.starts_with('"')) {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // The character after a backslash is taken literally, so an escaped quote does not end the
      // value; a backslash that comes last is kept.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      out += rest[i];
    }
    // i stands on the closing quote, or at the end when the quote is never closed; the min keeps
    // that second case within bounds.
    rest.remove_prefix(std::min(rest.size(), i + 1));
    return out;
  }
  const auto end = rest.find(';');
  out = std::string(trimHttpSpace(rest.substr(0, end)));
  // The semicolon stays in front, since forEachParameter searches for it to find the next
  // parameter.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return out;
}

// The parameters of a header value after its first token, as name (lower case) and value.
template <class Visit>
void forEachParameter(std::string_view value, Visit visit) {
  auto semicolon = value.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = value.substr(semicolon + 1);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(trimHttpSpace(rest.substr(0, eq)));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    rest.remove_prefix(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    visit(name, parameterValue(rest));
    // The search resumes behind the value just read, so a semicolon inside quotes does not
    // separate: in name="a;b"; filename=c the next one found is that before filename.
    value = rest;
    semicolon = value.find(';');
  }
}

Result<FormPart> readPart(std::string_view part) {
  const auto headerEnd = part.find("\r\n\r\n");
  // A part with no header fields starts with the empty line at once.
  std::string_view headers, body;
  if (part.starts_with("\r\n")) {
    body = part.substr(2);
  } else if (headerEnd == std::string_view::npos) {
    return malformed("a part's header block does not end");
  } else {
    headers = part.substr(0, headerEnd);
    body = part.substr(headerEnd + 4);
  }
  FormPart out;
  bool formData = false;
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    // The last line has no line break left, because the block was cut before the empty line; it
    // takes all that remains.
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return malformed("a part's header line has no colon");
    const std::string_view name = trimHttpSpace(line.substr(0, colon));
    const std::string_view value = trimHttpSpace(line.substr(colon + 1));
    if (equalsIgnoringAsciiCase(name, "Content-Type")) {
      out.contentType = std::string(value);
    } else if (equalsIgnoringAsciiCase(name, "Content-Disposition")) {
      formData = equalsIgnoringAsciiCase(trimHttpSpace(value.substr(0, value.find(';'))), "form-data");
      forEachParameter(value, [&](const std::string& param, std::string v) {
        if (param == "name") out.name = std::move(v);
        if (param == "filename") out.filename = std::move(v);
      });
    }
  }
  if (!formData || out.name.empty()) return malformed("a part has no Content-Disposition of form-data with a name");
  out.body = body;
  return out;
}

}  // namespace

std::optional<std::string> formDataBoundary(std::string_view contentType) {
  if (!equalsIgnoringAsciiCase(trimHttpSpace(contentType.substr(0, contentType.find(';'))), "multipart/form-data")) {
    return std::nullopt;
  }
  std::optional<std::string> boundary;
  forEachParameter(contentType, [&](const std::string& name, std::string value) {
    // An empty or overlong value is passed over and leaves an earlier one in place; of several
    // acceptable values the last wins.
    if (name == "boundary" && !value.empty() && value.size() <= 70) boundary = std::move(value);
  });
  return boundary;
}

Result<std::vector<FormPart>> parseFormData(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // The first delimiter may open the body without the line break before it.
  std::size_t at = body.starts_with(std::string_view(delimiter).substr(2)) ? 0 : body.find(delimiter);
  if (at == std::string_view::npos) return malformed("no delimiter");
  // With boundary X the delimiter has 5 bytes: a body opening with --X goes on at 3, one opening
  // with the line break at 5. Both have at == 0, hence the second test.
  at += at == 0 && !body.starts_with(delimiter) ? delimiter.size() - 2 : delimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    const std::string_view after = body.substr(at);
    if (after.starts_with("--")) return parts;  // the closing delimiter
    // Transport padding may follow a delimiter before its line break.
    const auto lineEnd = after.find("\r\n");
    if (lineEnd == std::string_view::npos || !trimHttpSpace(after.substr(0, lineEnd)).empty()) {
      return malformed("a delimiter is not followed by a line break");
    }
    const std::size_t start = at + lineEnd + 2;
    // The line break before the next delimiter is part of the delimiter, so it does not end up in
    // the part's content.
    const auto next = body.find(delimiter, start);
    if (next == std::string_view::npos) return malformed("no closing delimiter");
    // Comes after the test for the closing delimiter, so exactly 64 parts pass and a 65th is
    // refused unparsed.
    if (parts.size() == kMaxFormParts) return malformed("more than " + std::to_string(kMaxFormParts) + " parts");
    auto part = readPart(body.substr(start, next - start));
    if (!part) return fail(part.error());
    parts.push_back(std::move(*part));
    at = next + delimiter.size();
  }
}

}  // namespace kv::http
