// POST /kb/files end to end: files of each format through the real service, stored in the real
// database, with the refusals, the replace semantics and the isolation of the parsers.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file_fixtures.hpp"
#include "hostile_pdfs.hpp"
#include "kb_fixture.hpp"

namespace kv::test {
namespace {

// The same value goes into the Content-Type header in postForm and into the delimiter lines in
// formBody, so the two must change together. A part whose content held a line starting with two
// dashes and this text would end early.
constexpr const char* kBoundary = "----kvtestboundary7MA4YWxk";

// One field of a multipart form. The last two members have defaults, so a plain field can be
// written as {"collection", "docs"} and a file as {"file", bytes, filename, type}.
struct Part {
  std::string name;
  std::string content;
  std::string filename = {};  // none when empty
  std::string type = {};      // none when empty
};

// Names and filenames are written as given, without escaping, so a quote or line break in one
// would break the part's header. Content may hold any bytes, zero bytes included, because
// std::string carries its length.
std::string formBody(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
    // The first CRLF makes the blank line that ends the part's headers. The one after the content
    // belongs to the next delimiter, not to the file, so the stored byte count and SHA-256 can be
    // compared with those of the content alone.
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The chunk as stored: content and the metadata fields that extraction sets.
struct StoredChunk {
  std::string content;
  // Postgres puts a space after each comma when it prints jsonb, so expected values must be
  // written ["Use", "Search"], and a chunk under no heading has [].
  std::string headingPath;  // as jsonb text
  std::string page;         // empty when absent
  // Also jsonb text with its space, such as [1, 1], and empty when absent.
  std::string pages;
};

// EXPECT_EQ on vectors of chunks compares through this operator. A new field of StoredChunk has to
// be added here, in the printing below and in the query of stored(), or a difference in it would
// pass unnoticed.
bool operator==(const StoredChunk& a, const StoredChunk& b) {
  return a.content == b.content && a.headingPath == b.headingPath && a.page == b.page && a.pages == b.pages;
}
// GoogleTest prints the chunks of a failed comparison with this operator. The content is
// JSON-encoded so that line breaks show as \n and one chunk stays on one line.
std::ostream& operator<<(std::ostream& os, const StoredChunk& c) {
  return os << "{" << json::encode(json::Value(c.content)).value() << ", " << c.headingPath << ", page " << c.page << ", pages "
            << c.pages << "}";
}

// Computes the digest from the bytes the test sent, as an expected value that does not come from
// the service. SHA-256 gives 32 bytes, so the result is 64 lowercase hex digits.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half comes first: byte 0xA7 gives 'a' and then '7'. The digest is unsigned, so
    // neither index can be negative.
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

// The service's children right now, of all its threads (the extraction processes it has not
// reaped, zombies included).
std::vector<std::string> childrenOf(pid_t pid) {
  std::vector<std::string> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // Linux lists a child under the thread that created it, so the main thread's list alone would
  // miss processes started by worker threads.
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    // A thread may end between the listing and this open. The stream then fails to open, the loop
    // below reads nothing, and the walk goes on.
    std::ifstream children(task.path() / "children");
    for (std::string child; children >> child;) out.push_back(child);
  }
  return out;
}

// Files go in over HTTP through postForm or postRaw, and the results are read back from the table
// through stored and metadataOf, so a test does not have to rely on the service's own account of
// what it wrote.
class KbFiles : public Kb {
 protected:
  // An empty key leaves the X-API-KEY header out altogether, which the "no key" case relies on.
  // When no answer comes, the check fails but does not stop the test, since ASSERT cannot be used
  // in a function that returns a value; the caller gets a default HttpResponse.
  HttpResponse postForm(const std::string& key, const std::vector<Part>& parts) {
    std::map<std::string, std::string> headers{{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
    if (!key.empty()) headers["X-API-KEY"] = key;
    auto r = request(service->port(), "POST", "/kb/files", headers, formBody(parts));
    EXPECT_TRUE(r);
    return r.value_or(HttpResponse{});
  }
  // The query is appended as it stands, so the caller supplies the leading "?" and any
  // percent-encoding. Unlike postForm, the key header is sent even when the key is empty.
  HttpResponse postRaw(const std::string& key, const std::string& query, const std::string& type, const std::string& bytes) {
    auto r = request(service->port(), "POST", "/kb/files" + query, {{"X-API-KEY", key}, {"Content-Type", type}}, bytes);
    EXPECT_TRUE(r);
    return r.value_or(HttpResponse{});
  }
  // Chunks come back in chunk_index order, so comparing with a written list also checks the order.
  // A missing page or pages becomes an empty string through coalesce. heading_path has no such
  // fallback: each row read here must carry it, as even plain text does with [].
  std::vector<StoredChunk> stored(const std::string& docId) {
    std::vector<StoredChunk> out;
    for (const auto& row : db->query("SELECT content, (metadata -> 'heading_path')::text, coalesce((metadata -> 'page')::text, ''), "
                                     "coalesce((metadata -> 'pages')::text, '') FROM kb_doc_chunks WHERE doc_id = $1 ORDER BY chunk_index",
                                     {docId})) {
      out.push_back({*row[0], *row[1], *row[2], *row[3]});
    }
    return out;
  }
  // The value is JSON text: a string comes with its quotes, as in "docs", and a number without.
  // Only the document's first chunk is read, so a check through this helper says nothing about the
  // later ones.
  std::string metadataOf(const std::string& docId, const std::string& field) {
    return db->scalar("SELECT (metadata -> $2)::text FROM kb_doc_chunks WHERE doc_id = $1 ORDER BY chunk_index LIMIT 1", {docId, field});
  }
  // /health's answer time, or a large value when it does not answer.
  std::chrono::milliseconds healthTime() {
    const auto start = std::chrono::steady_clock::now();
    auto r = request(service->port(), "GET", "/health");
    // An hour fails the one-second checks of the callers, so a missing or wrong answer needs no
    // handling of its own there.
    if (!r || r->status != 200) return std::chrono::hours(1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // Posts the file while /health is asked again and again; each answer must come within a second,
  // during the request and after it, and no extraction process may be left.
  HttpResponse postWatchingHealth(const std::string& key, const std::string& filename, const std::string& type,
                                  const std::string& bytes) {
    // The flag is atomic because both threads use it. The answer is a plain object: the posting
    // thread writes it, and it is read only after join, which orders the two.
    std::atomic<bool> done{false};
    HttpResponse answer;
    std::thread post([&] {
      answer = postForm(key, {{"file", bytes, filename, type}});
      done = true;
    });
    int asked = 0;
    // The second condition makes sure /health is asked at least once, even when the post has
    // finished before the loop starts.
    while (!done || asked == 0) {
      // A slow answer is recorded without leaving the loop, so the join below is still reached.
      // Destroying a thread that was not joined would end the whole test program.
      EXPECT_LT(healthTime(), std::chrono::seconds(1)) << "during " << filename;
      ++asked;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    post.join();
    EXPECT_LT(healthTime(), std::chrono::seconds(1)) << "after " << filename;
    // By now the file's answer has arrived and one more request has been served. Zombies are
    // listed too, so the service must have reaped the process, not just seen it exit.
    EXPECT_TRUE(childrenOf(service->pid()).empty()) << "after " << filename;
    return answer;
  }
};

TEST_F(KbFiles, EachFormatIsChunkedAlongItsStructure) {
  const auto key = issue({"u1"});
  struct Case {
    std::string name, filename, type, bytes, title;
    std::int64_t pages;
    std::vector<StoredChunk> chunks;
  };
  // The heading paths show which headings are still open. In the HTML case, "On Windows" comes
  // after ["Install", "On Debian", "Offline"] and yields ["Install", "On Windows"]: a heading
  // closes those of its own level and deeper. In the PDF case the second page's heading replaces
  // "Install". An empty title or 0 pages means that the answer is expected to go without that
  // field.
  const std::vector<Case> cases = {
      {"pdf: a heading on each page, a subheading, two paragraphs",
       "manual.pdf", "application/pdf", twoPagePdf(), "Manual", 2,
       {{"Run the installer first.\nIt takes a minute.\n\nThen restart.", R"(["Install"])", "1", "[1, 1]"},
        {"Type a query.", R"(["Use", "Search"])", "2", "[2, 2]"}}},
      {"html: no script, style or template; headings nest and close; pre kept as written",
       "guide.html", "text/html; charset=utf-8", kHtmlPage, "Guide", 0,
       {{"Download the package.", R"(["Install"])", "", ""},
        {"Use apt.\n\n  apt-get install korvane\n  korvane --version", R"(["Install", "On Debian"])", "", ""},
        {"Copy the file.", R"(["Install", "On Debian", "Offline"])", "", ""},
        {"Not supported.", R"(["Install", "On Windows"])", "", ""}}},
      {"markdown by its extension: code block whole, raw html left out, setext heading",
       "notes.md", "application/octet-stream", kMarkdownNotes, "Notes", 0,
       {{"Intro line one\nline two.", R"(["Notes"])", "", ""},
        {"Run this:\n\ncmake -B build\nninja -C build", R"(["Notes", "Build"])", "", ""},
        {"Last words.", R"(["Notes", "Setext heading"])", "", ""}}},
      {"plain text", "a.txt", "text/plain", "one\n\ntwo", "", 0, {{"one\n\ntwo", "[]", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = postForm(key, {{"file", c.bytes, c.filename, c.type}, {"collection", "docs"}});
    // A refusal ends the test here, because the lines below read fields that only a successful
    // answer has.
    ASSERT_EQ(r.status, 200) << r.body;
    const auto answer = parse(r.body).asObject();
    const std::string docId = answer.at("doc_id").asString();
    EXPECT_EQ(stored(docId), c.chunks);
    EXPECT_EQ(answer.at("chunks").asNumber(), static_cast<double>(c.chunks.size()));
    EXPECT_EQ(answer.at("ids").asArray().size(), c.chunks.size());
    // A missing field counts as 0 here, and as an empty title below, so one table serves formats
    // with and without them.
    EXPECT_EQ(answer.contains("pages") ? answer.at("pages").asNumber() : 0, static_cast<double>(c.pages));
    EXPECT_EQ(answer.contains("title") ? answer.at("title").asString() : "", c.title);
    EXPECT_EQ(metadataOf(docId, "filename"), "\"" + c.filename + "\"");
    EXPECT_EQ(metadataOf(docId, "bytes"), std::to_string(c.bytes.size()));
    EXPECT_EQ(metadataOf(docId, "sha256"), "\"" + sha256Hex(c.bytes) + "\"");
    EXPECT_EQ(metadataOf(docId, "collection"), "\"docs\"");
    EXPECT_EQ(metadataOf(docId, "permissions"), R"({"users": ["u1"]})");
  }
  // Sent without a charset parameter, so the stored type is expected to equal the declared one
  // exactly.
  EXPECT_EQ(metadataOf(parse(postForm(key, {{"file", kHtmlPage, "g.html", "text/html"}}).body).asObject().at("doc_id").asString(),
                       "content_type"),
            "\"text/html\"");
}

TEST_F(KbFiles, RawBodyTakesItsFieldsFromTheQueryAndTheClientsMetadataWins) {
  const auto key = issue({"u1"});
  const std::string metadata = "%7B%22title%22%3A%22Mine%22%2C%22team%22%3A%22a%22%7D";  // {"title":"Mine","team":"a"}
  auto r = postRaw(key, "?collection=docs&doc_id=" + kDoc + "&filename=notes.md&metadata=" + metadata + "&chunk_size=200",
                   "text/markdown", kMarkdownNotes);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).asObject().at("doc_id").asString(), kDoc);
  // The format test gets the title "Notes" from this same file, so "Mine" shows that the client's
  // value took precedence. The filename is still stored beside it.
  EXPECT_EQ(metadataOf(kDoc, "title"), "\"Mine\"");
  EXPECT_EQ(metadataOf(kDoc, "team"), "\"a\"");
  EXPECT_EQ(metadataOf(kDoc, "filename"), "\"notes.md\"");
  // The same three chunks that the format test expects of this file: a chunk_size of 200 splits
  // none of them further.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks WHERE collection = 'docs'"), "3");

  // A charset other than UTF-8 is converted; without one the same bytes are refused.
  const std::string latin1 = "caf\xE9";
  r = postRaw(key, "?doc_id=" + kUuid1, "text/plain; charset=ISO-8859-1", latin1);
  ASSERT_EQ(r.status, 200) << r.body;
  // The Latin-1 byte E9 is the two bytes C3 A9 in UTF-8. The refusal of the same bytes without a
  // charset is checked in RefusalsNameTheirReason.
  EXPECT_EQ(stored(kUuid1).at(0).content, "caf\xC3\xA9");
}

TEST_F(KbFiles, ReplacesTheDocumentAndAnswersAnUnchangedFileAtOnce) {
  const auto key = issue({"u1"});
  auto first = postForm(key, {{"file", kMarkdownNotes, "notes.md", "text/markdown"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const auto answer = parse(first.body).asObject();
  const std::string docId = answer.at("doc_id").asString();
  // Taken after the first store, so that an equal count later proves that the repeat asked for no
  // embedding.
  const auto calls = stub->requests().size();

  // The same file again: the stored chunks, nothing embedded.
  auto again = postForm(key, {{"file", kMarkdownNotes, "notes.md", "text/markdown"}});
  ASSERT_EQ(again.status, 200) << again.body;
  const auto unchanged = parse(again.body).asObject();
  EXPECT_EQ(unchanged.at("unchanged"), json::Value(true));
  EXPECT_EQ(unchanged.at("ids"), answer.at("ids"));
  EXPECT_EQ(unchanged.at("doc_id").asString(), docId);
  EXPECT_EQ(stub->requests().size(), calls);
  EXPECT_FALSE(answer.contains("unchanged"));

  // The same file in another collection is another document.
  auto elsewhere = postForm(key, {{"file", kMarkdownNotes, "notes.md", "text/markdown"}, {"collection", "other"}});
  EXPECT_NE(parse(elsewhere.body).asObject().at("doc_id").asString(), docId);

  // Other metadata with the same file is stored anew.
  auto tagged = postForm(key, {{"file", kMarkdownNotes, "notes.md", "text/markdown"}, {"metadata", R"({"team":"b"})"}});
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  EXPECT_FALSE(parse(tagged.body).asObject().contains("unchanged"));
  // Read under the first answer's doc_id: the file sent with other metadata must have kept its
  // document, or the new field would not be found there.
  EXPECT_EQ(metadataOf(docId, "team"), "\"b\"");

  // Another file under the same doc_id replaces every earlier chunk.
  auto replaced = postForm(key, {{"file", "just one line", "n.txt", "text/plain"}, {"doc_id", docId}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(stored(docId), (std::vector<StoredChunk>{{"just one line", "[]", "", ""}}));
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks WHERE doc_id = $1", {docId}), "1");
}

TEST_F(KbFiles, ScopeRefusals) {
  const auto owner = issue({"u1"});
  const auto other = issue({"u2"});
  // A key row with an empty user list, as another tool might have written it.
  const std::string noUsers = "kvn_emptyusers";
  // The table holds the hex SHA-256 of a key, not the key, so the row is built the same way. The
  // 403 expected below, instead of a 401, shows that the key was recognised and refused for its
  // empty user list.
  db->exec("INSERT INTO api_keys (id, label, api_key_hash, permissions_users, status, created_at) "
           "VALUES ('e', 'l', encode(sha256($1::bytea), 'hex'), '{}', 'active', now())",
           {noUsers});
  // The document has to exist first: the refusal of the other user's key depends on chunks that
  // this key cannot see.
  ASSERT_EQ(postForm(owner, {{"file", "text", "a.txt", "text/plain"}, {"doc_id", kDoc}}).status, 200);
  struct Case {
    std::string name, key;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no key", "", 401, errorBody("unauthorized", "missing api key")},
      {"a key without users", noUsers, 403, errorBody("forbidden", "permissions.users not set")},
      {"a document of other users", other, 403, errorBody("forbidden", "doc_id has chunks outside this key's permitted users")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = postForm(c.key, {{"file", "new text", "a.txt", "text/plain"}, {"doc_id", kDoc}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(parse(r.body), parse(c.body));
  }
  // One look after the loop covers all the cases, since each tried to put "new text" into this
  // same document.
  EXPECT_EQ(stored(kDoc), (std::vector<StoredChunk>{{"text", "[]", "", ""}}));
  EXPECT_EQ(call(owner, "/kb/files", "", "GET").status, 405);
}

TEST_F(KbFiles, RefusalsNameTheirReason) {
  const auto key = issue({"u1"});
  struct Case {
    std::string name;
    std::vector<Part> parts;
    int status;
    std::string code, error;
  };
  // Three statuses divide the cases: 415 when the type or encoding is not accepted, 422 when the
  // type is right but no text can be had from the file, and 400 when the form's fields are wrong.
  // The misspelt "colection" is intended: it is the unknown field under test.
  const Case cases[] = {
      {"pdf declared, html sent", {{"file", kHtmlPage, "a.pdf", "application/pdf"}}, 415, "unsupported_media_type",
       "file content does not match its declared type application/pdf"},
      {"html declared, pdf sent", {{"file", twoPagePdf(), "a.html", "text/html"}}, 415, "unsupported_media_type",
       "file content does not match its declared type text/html"},
      {"an unsupported type", {{"file", "\x89PNG", "a.png", "image/png"}}, 415, "unsupported_media_type", "unsupported file type image/png"},
      {"no type and an unknown extension", {{"file", "x", "a.bin", ""}}, 415, "unsupported_media_type", "unsupported file type a.bin"},
      {"text that is not UTF-8", {{"file", "caf\xE9", "a.txt", "text/plain"}}, 415, "unsupported_media_type",
       "file is not valid UTF-8; declare its charset"},
      {"an encrypted pdf", {{"file", encryptedPdf(), "a.pdf", "application/pdf"}}, 422, "unprocessable_file", "pdf is encrypted"},
      {"an image-only pdf", {{"file", imageOnlyPdf(), "a.pdf", "application/pdf"}}, 422, "unprocessable_file",
       "pdf has no text (image-only or empty)"},
      {"html without text", {{"file", "<script>x()</script>", "a.html", "text/html"}}, 422, "unprocessable_file", "file has no text"},
      {"no file", {{"collection", "docs"}}, 400, "invalid_request", "file is required"},
      {"an unknown field", {{"file", "x", "a.txt", "text/plain"}, {"colection", "docs"}}, 400, "invalid_request", "unknown field colection"},
      {"metadata not an object", {{"file", "x", "a.txt", "text/plain"}, {"metadata", "[1]"}}, 400, "invalid_request",
       "metadata must be a JSON object"},
      {"a chunk size not a number", {{"file", "x", "a.txt", "text/plain"}, {"chunk_size", "big"}}, 400, "invalid_request",
       "chunk_size must be an integer"},
      {"a doc_id not a uuid", {{"file", "x", "a.txt", "text/plain"}, {"doc_id", "7"}}, 400, "invalid_request", "doc_id must be uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = postForm(key, c.parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(parse(r.body), parse(errorBody(c.code, c.error)));
  }
  // None of the refusals above may have stored a chunk, so a single count at the end is enough.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "0");
}

TEST_F(KbFiles, TooLargeIsRefusedBeforeTheBodyIsRead) {
  // A small limit lets the test hit it exactly: 1001 bytes are refused and 1000 accepted.
  startService({{"MAX_FILE_BYTES", "1000"}});
  const auto key = issue({"u1"});
  const std::string tooLarge = errorBody("file_too_large", "file is larger than MAX_FILE_BYTES (1000 bytes)");
  // Only the header block is sent: the answer cannot wait for a body that never comes.
  auto r = rawRequest(service->port(), "POST /kb/files HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + key +
                                           "\r\nContent-Type: application/pdf\r\nContent-Length: 1000000000\r\n\r\n",
                      std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(parse(r->body), parse(tooLarge));
  // Within the body's bound (the form's fields have room) but a file past it.
  auto form = postForm(key, {{"file", std::string(1001, 'a'), "a.txt", "text/plain"}});
  EXPECT_EQ(form.status, 413);
  EXPECT_EQ(parse(form.body), parse(tooLarge));
  // With its headers and delimiters this form is longer than 1000 bytes, yet it is accepted: the
  // limit applies to the file, not to the whole body.
  EXPECT_EQ(postForm(key, {{"file", std::string(1000, 'a'), "a.txt", "text/plain"}}).status, 200);
}

TEST_F(KbFiles, HostilePdfsCostOneRequestAndNeverTheService) {
  const auto key = issue({"u1"});
  for (const auto& pdf : hostilePdfs()) {
    SCOPED_TRACE(pdf.name);
    auto r = postWatchingHealth(key, "hostile.pdf", "application/pdf", pdf.bytes);
    // Poppler mends what it can (a bad table is rebuilt from the objects); the rest is refused.
    if (r.status == 200) continue;
    EXPECT_EQ(r.status, 422) << r.body;
    // Only the code is compared, since the error text may differ with the kind of damage. A file
    // answered with 200 skips these lines but has already been through the health and process
    // checks.
    EXPECT_EQ(parse(r.body).asObject().at("code").asString(), "unprocessable_file");
  }
  // After all the damaged files, an ordinary one must still be parsed by the same service.
  EXPECT_EQ(postForm(key, {{"file", twoPagePdf(), "a.pdf", "application/pdf"}}).status, 200);
}

TEST_F(KbFiles, ParsingPastItsCpuBoundIsEnded) {
  startService({{"FILE_CPU_SECONDS", "1"}});
  const auto key = issue({"u1"});
  // Both parsers' work grows faster than these files: overlapping words in poppler's layout,
  // open elements in gumbo's tree building. Each takes tens of seconds unbounded.
  std::string content;
  // The baseline runs from 700 down to 101 and then starts over, so 60000 words fall on 600 lines.
  // Each line gets 100 words, such as w0, w600 and w1200, all starting at x = 72 and so on top of
  // each other.
  for (int i = 0; i < 60000; ++i) content += "BT /F1 11 Tf 72 " + std::to_string(700 - i % 600) + " Td (w" + std::to_string(i) + ") Tj ET\n";
  PdfWriter overlapping;
  overlapping.rawPage(content);
  std::string nested = "<h1>Top</h1>";
  // No tag is closed, so 120000 elements are nested by the time the text "deep" is reached.
  for (int i = 0; i < 60000; ++i) nested += "<div><span>";
  struct Case {
    std::string filename, type, bytes;
  };
  const Case cases[] = {{"slow.pdf", "application/pdf", overlapping.bytes()}, {"deep.html", "text/html", nested + "deep"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    // /health is asked while the parser uses up its second of CPU time, so the test also shows
    // that a busy parser does not hold up other requests.
    auto r = postWatchingHealth(key, c.filename, c.type, c.bytes);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(parse(r.body), parse(errorBody("unprocessable_file", "parsing the file took more than 1 s of CPU time")));
  }
}

TEST_F(KbFiles, ParsingPastItsMemoryBoundIsEnded) {
  // The page itself is far below this bound, at about 8.4 million bytes against 100 million, so it
  // is the memory used in parsing that exceeds it.
  startService({{"FILE_MEMORY_BYTES", "100000000"}});
  const auto key = issue({"u1"});
  // An 8 MB page: gumbo's tree of it takes several times the file.
  std::string page = "<title>big</title>";
  while (page.size() < (8u << 20)) page += "<div><p>some words in a paragraph</p><span>more</span></div>\n";
  auto r = postWatchingHealth(key, "big.html", "text/html", page);
  EXPECT_EQ(r.status, 422) << r.body;
  // Only the fixed beginning is compared; the reason in parentheses is left open, and the body is
  // printed on failure to show it.
  EXPECT_TRUE(parse(r.body).asObject().at("error").asString().starts_with("the file could not be parsed (the parser stopped: "))
      << r.body;
  // The same service goes on taking files within the bound.
  EXPECT_EQ(postForm(key, {{"file", kHtmlPage, "g.html", "text/html"}}).status, 200);
}

}  // namespace
}  // namespace kv::test
