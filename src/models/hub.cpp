/*
 * Finds a model's files in a local folder or in a cache laid out as blobs, snapshots and refs, and
 * downloads what the cache lacks. Opening a source only looks at the disk and picks up the commit
 * recorded in refs/main. A file request tries the snapshot of that commit, then the marker for
 * files known to be absent, and only then the network. A fetch asks for the metadata, stores the
 * content as a blob and links it into the snapshot. It may also set the source's revision without
 * a lock, so calls on one source must not overlap.
 */
#include "models/hub.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace kv::models {

namespace fs = std::filesystem;

namespace {

// A bare relative path such as models/small is not local: it has the form of a hub id and is
// treated as one.
bool isLocalName(std::string_view name) {
  return name.starts_with('/') || name.starts_with("./") || name.starts_with("../");
}

// ORG/NAME of the hub's allowed characters: nothing in it can leave the cache folder or the URL's
// path segment.
bool isHubId(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) return false;
  for (const auto part : {id.substr(0, slash), id.substr(slash + 1)}) {
    if (part.empty() || part.size() > 96 || part.starts_with('.') || part.find("..") != std::string_view::npos) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// A file's path inside a model: relative, of plain segments. The pooling folder's name comes from
// the model's own modules.json, which must not lead a fetch outside the model's cache folder.
bool safeModelPath(std::string_view path) {
  if (path.empty() || path.size() > 200 || path.starts_with('/')) return false;
  std::size_t start = 0;
  // The bound includes the end of the path, so a trailing slash yields one more, empty segment and
  // is refused: for "a/" the second round starts at 2, the path's size. For "a" the next start is
  // 2, beyond the size 1, and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment.starts_with('.')) return false;
    for (char c : segment)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    start = end + 1;
  }
  return true;
}

// A file that cannot be opened reads as empty text, which open treats as no revision.
std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// An ETag as the cache names blobs: without a weak marker and quotes.
std::string blobName(std::string etag) {
  // Both W/"abc" and "abc" become abc, so the strong and weak forms name the same blob.
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// Used for commits as well as blobs, since both become a single path segment. Dots are refused, so
// no blob can carry the name of a temporary file.
bool safeBlobName(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

struct Exchange {
  std::FILE* out = nullptr;
  bool firstResponse = true;  // the endpoint's own answer, before any redirect
  bool inFirst = false;
  std::string commit, etag, linkedEtag;
};

// libcurl passes the header lines of every response in a redirect chain, and each response opens
// with a status line. Only the lines of the first are kept, because a redirect's target may send
// an ETag of its own that would replace the hub's. The full size is returned even for skipped
// lines, as any other count makes libcurl abort.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    x.inFirst = x.firstResponse;
    x.firstResponse = false;
    return size * count;
  }
  if (!x.inFirst) return size * count;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string key(line.substr(0, colon));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = trimmed(std::string(line.substr(colon + 1)));
  if (key == "x-repo-commit") x.commit = value;
  if (key == "etag") x.etag = value;
  if (key == "x-linked-etag") x.linkedEtag = value;
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  // Returning 0 after a short write, on a full disk for example, makes the transfer fail instead
  // of leaving a silently cut file.
  return std::fwrite(data, size, count, x.out) == count ? size * count : 0;
}

// The static local runs the global set-up once, even when several threads arrive together.
void ensureCurl() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

// The counter separates the threads of a process and the pid separates processes, so parallel
// downloads into one folder do not write to the same temporary file.
std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  return ".incomplete-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

// The most specific setting wins. hubCache is used as given, while an hfHome of /data/hf gives
// /data/hf/hub.
std::string hubCacheDir(std::string_view hubCache, std::string_view hfHome, std::string_view home) {
  if (!hubCache.empty()) return std::string(hubCache);
  if (!hfHome.empty()) return (fs::path(hfHome) / "hub").string();
  return (fs::path(home.empty() ? "/" : home) / ".cache" / "huggingface" / "hub").string();
}

Result<ModelSource> ModelSource::open(std::string name, HubSettings settings) {
  ModelSource s;
  s.name_ = name;
  s.settings_ = std::move(settings);
  if (isLocalName(name)) {
    std::error_code ec;
    if (!fs::is_directory(name, ec)) return fail("model folder " + name + " does not exist");
    s.folder_ = name;
    return s;
  }
  if (!isHubId(name)) return fail("model " + name + " is neither a folder nor a hub id of the form ORG/NAME");
  std::string dir = "models--" + name;
  // ORG/NAME becomes models--ORG--NAME. The slash is sure to be found, since isHubId requires
  // exactly one.
  dir.replace(dir.find('/'), 1, "--");
  s.repoDir_ = (fs::path(s.settings_.cacheDir) / dir).string();
  std::error_code ec;
  if (fs::exists(fs::path(s.repoDir_) / "refs" / "main", ec)) s.revision_ = trimmed(readSmallFile(fs::path(s.repoDir_) / "refs" / "main"));
  // The text becomes part of paths and of the URL. One that does not fit is dropped as if
  // refs/main were absent, and the next fetch asks for main.
  if (!s.revision_.empty() && !safeBlobName(s.revision_)) s.revision_.clear();
  return s;
}

Result<std::optional<std::string>> ModelSource::file(std::string_view path, bool required) {
  if (!safeModelPath(path)) return fail("model " + name_ + ": refused the file path " + std::string(path));
  std::error_code ec;
  if (!folder_.empty()) {
    const fs::path p = fs::path(folder_) / path;
    if (fs::is_regular_file(p, ec)) return std::optional<std::string>(p.string());
    if (required) return fail("model folder " + folder_ + " has no " + std::string(path));
    return std::optional<std::string>();
  }
  if (!revision_.empty()) {
    const fs::path snapshot = fs::path(repoDir_) / "snapshots" / revision_ / path;
    if (fs::is_regular_file(snapshot, ec)) return std::optional<std::string>(snapshot.string());
    // The marker records that this commit lacks the file, so an optional file is not asked for
    // again at each start.
    if (fs::exists(fs::path(repoDir_) / ".no_exist" / revision_ / path, ec)) {
      if (required) return fail("model " + name_ + " has no file " + std::string(path));
      return std::optional<std::string>();
    }
  }
  // Reached only when the cache has no answer, so an offline process still gets its cached files
  // and known absences.
  if (settings_.offline) {
    if (!required) return std::optional<std::string>();
    return fail("model " + name_ + ": " + std::string(path) + " is not in the cache " + settings_.cacheDir +
                " and HF_HUB_OFFLINE is set");
  }
  return fetch(path, required);
}

namespace {

struct Transfer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

// One request to url: a HEAD when out is null, else a GET whose body goes to out.
Transfer perform(const std::string& url, const HubSettings& settings, Exchange& x) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = nullptr;
  if (!settings.token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + settings.token).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on the whole transfer, since weights may take long; it ends only after
  // stallTimeout seconds below one byte per second.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stallTimeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "korvane-api");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &x);
  if (x.out) {
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &x);
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  }
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (!settings.caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings.caFile.c_str());
  Transfer t;
  t.code = curl_easy_perform(curl.get());
  // This is the status of the last response, after redirects. A 404 still counts as a completed
  // transfer here, so callers must check both code and status.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &t.status);
  if (t.code != CURLE_OK) t.error = error[0] ? error : curl_easy_strerror(t.code);
  return t;
}

}  // namespace

Result<std::optional<std::string>> ModelSource::fetch(std::string_view path, bool required) {
  ensureCurl();
  std::error_code ec;
  std::string base = settings_.endpoint;
  while (base.ends_with('/')) base.pop_back();
  // Once the commit is known it replaces main in the URL, so the files of a model come from one
  // commit even if main moves between two requests.
  const std::string url = base + "/" + name_ + "/resolve/" + (revision_.empty() ? "main" : revision_) + "/" + std::string(path);
  const auto unreachable = [&](const std::string& cause) {
    return fail("model " + name_ + ": cannot fetch " + std::string(path) + " from " + base + ": " + cause);
  };

  // The metadata first, as the hub's clients ask for it: the commit and the file's ETag come with
  // the answer to HEAD.
  Exchange meta;
  const Transfer head = perform(url, settings_, meta);
  if (head.code != CURLE_OK) return unreachable(head.error);
  // This comes before the status checks so that a first request answered with 404 can still name
  // the commit its marker belongs to. A commit already set is never replaced.
  if (!meta.commit.empty() && revision_.empty() && safeBlobName(meta.commit)) {
    revision_ = meta.commit;
    fs::create_directories(fs::path(repoDir_) / "refs", ec);
    std::ofstream(fs::path(repoDir_) / "refs" / "main") << revision_;
  }
  if (head.status == 404 && !required) {
    if (!revision_.empty()) {
      const fs::path marker = fs::path(repoDir_) / ".no_exist" / revision_ / path;
      fs::create_directories(marker.parent_path(), ec);
      std::ofstream{marker};
    }
    return std::optional<std::string>();
  }
  if (head.status == 401 || head.status == 403 || head.status == 404) {
    return fail("model " + name_ + " is not on the hub at " + base + " or needs a token (" + std::string(path) +
                ": status " + std::to_string(head.status) + ")");
  }
  if (head.status != 200) {
    return fail("model " + name_ + ": fetching " + std::string(path) + " failed with status " + std::to_string(head.status));
  }
  if (revision_.empty()) return fail("model " + name_ + ": the hub named no commit for " + std::string(path));

  const fs::path blobs = fs::path(repoDir_) / "blobs";
  fs::create_directories(blobs, ec);
  if (ec) return fail("model cache " + settings_.cacheDir + " is not writable: " + ec.message());
  // The linked ETag is preferred where the hub sends one; the plain one serves otherwise.
  std::string blob = blobName(meta.linkedEtag.empty() ? meta.etag : meta.linkedEtag);
  // Without a usable ETag the name is derived from commit and path, so the content of another
  // commit does not get mistaken for this one.
  if (!safeBlobName(blob)) blob = "file-" + std::to_string(std::hash<std::string>{}(revision_ + "/" + std::string(path)));
  // Blobs are shared between commits: a file whose ETag is already stored needs only a new link.
  if (!fs::is_regular_file(blobs / blob, ec)) {
    // The temporary file lies in the blobs folder itself, so the rename stays on one file system
    // and the blob's name appears only once its content is complete.
    const fs::path temporary = blobs / temporaryName();
    Exchange body;
    body.out = std::fopen(temporary.c_str(), "wb");
    if (!body.out) return fail("model cache " + settings_.cacheDir + " is not writable");
    const Transfer get = perform(url, settings_, body);
    // Closing writes out the last buffered bytes and can fail, so its result counts as much as the
    // transfer's. It also comes before the file is removed or renamed.
    const bool closed = std::fclose(body.out) == 0;
    if (get.code != CURLE_OK || get.status != 200 || !closed) {
      fs::remove(temporary, ec);
      if (get.code != CURLE_OK) return unreachable(get.error);
      return fail("model " + name_ + ": fetching " + std::string(path) + " failed with status " + std::to_string(get.status));
    }
    fs::rename(temporary, blobs / blob, ec);
    if (ec) {
      // The message is saved first because remove overwrites ec.
      const std::string cause = ec.message();
      fs::remove(temporary, ec);
      return fail("model cache: cannot store " + std::string(path) + ": " + cause);
    }
  }
  const fs::path link = fs::path(repoDir_) / "snapshots" / revision_ / path;
  fs::create_directories(link.parent_path(), ec);
  // A relative target keeps the links valid when the cache folder is moved. From
  // snapshots/COMMIT/config.json it is ../../blobs/NAME, with one more ../ for each subfolder.
  const fs::path target = fs::relative(blobs / blob, link.parent_path(), ec);
  const fs::path linkTemporary = link.parent_path() / temporaryName();
  // A symlink cannot be created over an existing name, but a rename replaces it. Two processes
  // that fetch the same file therefore both succeed, and a stale link is renewed.
  fs::create_symlink(target, linkTemporary, ec);
  if (!ec) fs::rename(linkTemporary, link, ec);
  if (ec) {
    const std::string cause = ec.message();
    fs::remove(linkTemporary, ec);
    return fail("model cache: cannot link " + std::string(path) + ": " + cause);
  }
  return std::optional<std::string>(link.string());
}

}  // namespace kv::models
