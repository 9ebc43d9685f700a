/*
 * Turns text into vectors with a model run in this process, and works out which dimension that
 * model has. One pool, made on first use, serves the whole process, while each embedder fixes its
 * hub settings and expected dimension when it is constructed. Finished calls record the real
 * dimension in a map guarded by a mutex, which later embedders consult before they look at
 * config.json.
 */
#include "embedding/builtin.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/settings.hpp"
#include "models/bert.hpp"
#include "embedding/pool_call.hpp"
#include "models/inference_pool.hpp"

namespace kv::embedding {

namespace asio = boost::asio;

namespace {

// Falls back on anything but a whole positive number: with a fallback of 32, "8" gives 8, while
// "0", "-3", "8x" and an unset variable give 32.
std::size_t positiveSetting(const char* name, std::size_t fallback) {
  const std::string text = envTrimmed(name);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : fallback;
}

// Null until the pool is first used, so that stopping can tell whether there is a pool without
// creating one.
std::atomic<models::InferencePool*> started{nullptr};

}  // namespace

models::InferencePool& builtinPool() {
  // Room for an embedding model and a reranker, and one more to switch to.
  static models::ModelRegistry registry(3);
  // Declared after the registry it uses, so it is destroyed before it. The settings are read once,
  // when this line first runs; later changes to the environment have no effect.
  // hardware_concurrency may return 0, hence the floor of one thread.
  static models::InferencePool shared(
      registry, {positiveSetting("EMBEDDING_THREADS", std::max(1u, std::thread::hardware_concurrency())),
                 positiveSetting("EMBEDDING_QUEUE_LIMIT", 1024), positiveSetting("EMBEDDING_BATCH", 32),
                 std::chrono::microseconds(2000)});
  started.store(&shared);
  return shared;
}

namespace {

// Model dimensions once known, by model name.
struct Dimensions {
  std::mutex mutex;
  std::map<std::string, std::int64_t, std::less<>> byModel;
};
Dimensions& dimensions() {
  static Dimensions d;
  return d;
}
void rememberDim(const std::string& model, std::int64_t dim) {
  std::lock_guard lock(dimensions().mutex);
  dimensions().byModel[model] = dim;
}

bool truthy(std::string_view value) {
  for (const std::string_view yes : {"1", "true", "yes", "on"})
    if (equalsIgnoringAsciiCase(value, yes)) return true;
  return false;
}

}  // namespace

models::HubSettings hubSettings() {
  models::HubSettings s;
  s.cacheDir = models::hubCacheDir(envTrimmed("HF_HUB_CACHE"), envTrimmed("HF_HOME"), envTrimmed("HOME"));
  if (auto endpoint = envTrimmed("HF_ENDPOINT"); !endpoint.empty()) s.endpoint = std::move(endpoint);
  s.token = envTrimmed("HF_TOKEN");
  s.offline = truthy(envTrimmed("HF_HUB_OFFLINE"));
  s.caFile = envTrimmed("SSL_CERT_FILE");
  s.stallTimeout = std::chrono::seconds(positiveSetting("HF_HUB_DOWNLOAD_TIMEOUT", 60));
  return s;
}

std::int64_t builtinDim(const std::string& model) {
  if (const auto set = configuredDim()) return *set;
  {
    // The lock ends with this block because rememberDim below takes the same mutex, which is not
    // recursive; holding it on would deadlock.
    std::lock_guard lock(dimensions().mutex);
    if (const auto it = dimensions().byModel.find(model); it != dimensions().byModel.end()) return it->second;
  }
  auto hub = hubSettings();
  hub.offline = true;  // a request's settings never wait for the network
  if (auto source = models::ModelSource::open(model, hub)) {
    if (auto path = source->file("config.json", false); path && *path) {
      std::ifstream in(**path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto config = models::parseBertConfig(text)) {
        rememberDim(model, config->hidden);
        return config->hidden;
      }
    }
  }
  // This fallback is not remembered, so a later call looks for config.json again and can find it
  // once the model has been downloaded.
  return embeddingDim();
}

Result<std::int64_t> fetchBuiltinModel(const std::string& model) {
  // A registry of its own leaves the shared pool unstarted, and the loaded model is let go on
  // return.
  models::ModelRegistry registry(1);
  auto loaded = registry.get(model, hubSettings());
  if (!loaded) return fail(loaded.error());
  return static_cast<std::int64_t>((*loaded)->dimension());
}

void stopBuiltinPool() {
  if (auto* p = started.load()) p->stop();
}

// Submits an empty text just to make the pool load the model; the callback drops the result, so no
// dimension is remembered here.
void preloadBuiltinModel(const std::string& model) {
  (void)builtinPool().submit({model, hubSettings(), TextRole::document, std::string(), {}, [](Result<std::vector<float>>) {}});
}

BuiltinEmbedder::BuiltinEmbedder(const Settings& settings)
    : model_(settings.model), hub_(hubSettings()), dim_(builtinDim(settings.model)) {}

asio::awaitable<Result<Vector>> BuiltinEmbedder::embed(std::string text, TextRole role) const {
  // Named, not a temporary: g++ 12 mishandles brace-initialised temporaries in co_await.
  models::InferenceRequest request{model_, hub_, role, std::move(text), {}, {}};
  auto floats = co_await infer(std::move(request), asio::use_awaitable);
  if (!floats) co_return fail(std::move(floats.error()));
  // Recorded before the check, so that even a failing call teaches the next embedder. With
  // EMBEDDING_DIM unset and no config.json at hand, dim_ is 1024; a model giving 384 numbers fails
  // this call, and the next embedder expects 384.
  rememberDim(model_, static_cast<std::int64_t>(floats->size()));
  if (static_cast<std::int64_t>(floats->size()) != dim_) {
    co_return fail("embedding dimension mismatch: model " + model_ + " gives " + std::to_string(floats->size()) +
                   " numbers, EMBEDDING_DIM is " + std::to_string(dim_));
  }
  co_return Vector(floats->begin(), floats->end());
}

}  // namespace kv::embedding
