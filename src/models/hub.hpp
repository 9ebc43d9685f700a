#pragma once
// A model's files, from a local folder or from the Hugging Face hub through its standard cache
// layout, as the hub's own clients keep it:
//   CACHE/models--ORG--NAME/refs/main               the commit that "main" named when fetched
//   CACHE/models--ORG--NAME/blobs/ETAG              each file's bytes, once
//   CACHE/models--ORG--NAME/snapshots/COMMIT/PATH   a relative symbolic link to its blob
//   CACHE/models--ORG--NAME/.no_exist/COMMIT/PATH   an empty file: the hub has no such file
// A file missing from the cache is fetched from ENDPOINT/ORG/NAME/resolve/REVISION/PATH (redirects
// followed, the standard proxy variables honoured by libcurl, the token sent as a bearer token to
// the endpoint only) into blobs under a temporary name, then renamed, so that a cut download is
// never taken for a file. Blocking: call it off the event loops. Not synchronised: two fetches
// of one file in one process must not run at once (the model registry serialises loads);
// processes sharing a cache only ever see whole files.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::models {

struct HubSettings {
  std::string cacheDir;  // HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub
  std::string endpoint = "https://huggingface.co";  // HF_ENDPOINT
  std::string token;     // HF_TOKEN
  bool offline = false;  // HF_HUB_OFFLINE: the cache only, never the network
  std::string caFile;    // SSL_CERT_FILE, else libcurl's default trust store
  std::chrono::seconds stallTimeout{60};  // HF_HUB_DOWNLOAD_TIMEOUT: no byte for this long fails
};

// The cache folder by the hub clients' rule, from the values of HF_HUB_CACHE, HF_HOME and HOME.
std::string hubCacheDir(std::string_view hubCache, std::string_view hfHome, std::string_view home);

class ModelSource {
 public:
  // name: a folder (absolute, or starting with "./" or "../") or a hub id "ORG/NAME".
  static Result<ModelSource> open(std::string name, HubSettings settings);

  // The local path of the model's file (path relative to the model's root, of plain segments:
  // no "..", no leading "/" or "."), fetching it when needed. A file the model does not have gives nullopt when optional, else an error that says
  // why (unknown model, access refused, unreachable hub, not cached while offline).
  Result<std::optional<std::string>> file(std::string_view path, bool required);

  const std::string& name() const { return name_; }

 private:
  Result<std::optional<std::string>> fetch(std::string_view path, bool required);

  std::string name_;
  HubSettings settings_;
  std::string folder_;    // a local model's folder; empty for a hub model
  std::string repoDir_;   // CACHE/models--ORG--NAME
  std::string revision_;  // the commit once known (refs/main), else empty
};

}  // namespace kv::models
