#include "embedding/choice.hpp"

#include <string_view>

#include "embedding/llamacpp.hpp"
#include "embedding/openai.hpp"

namespace kv::embedding {

namespace {

class UnsupportedProvider final : public Embedder {
 public:
  explicit UnsupportedProvider(std::string name) : name_(std::move(name)) {}
  boost::asio::awaitable<Result<Vector>> embed(std::string) const override {
    co_return fail("unsupported EMBEDDING_PROVIDER: " + name_);
  }

 private:
  std::string name_;
};

template <class Provider>
std::shared_ptr<const Embedder> make(const Settings& settings) {
  return std::make_shared<const Provider>(settings);
}

// One row per provider, under the name EMBEDDING_PROVIDER gives it.
struct ProviderEntry {
  std::string_view name;
  std::shared_ptr<const Embedder> (*make)(const Settings&);
};
constexpr ProviderEntry kProviders[] = {
    {"openai", make<OpenAIEmbedder>},
    {"llamacpp", make<LlamaCppEmbedder>},
};

}  // namespace

std::shared_ptr<const Embedder> chooseEmbedder(const Settings& settings) {
  for (const auto& provider : kProviders) {
    if (provider.name == settings.provider) return provider.make(settings);
  }
  return std::make_shared<const UnsupportedProvider>(settings.provider);
}

RequestEmbedding fromEnvironment() {
  const Settings settings = readSettings();
  return {settings.dim, chooseEmbedder(settings)};
}

}  // namespace kv::embedding
