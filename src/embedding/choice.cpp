#include "embedding/choice.hpp"

#include <string_view>
#include <vector>

#include "embedding/counted_embedder.hpp"

#include "embedding/builtin.hpp"
#include "embedding/llamacpp.hpp"
#include "embedding/local.hpp"
#include "embedding/openai.hpp"

namespace kv::embedding {

namespace {

class UnsupportedProvider final : public Embedder {
 public:
  explicit UnsupportedProvider(std::string name) : name_(std::move(name)) {}
  boost::asio::awaitable<Result<Vector>> embed(std::string, TextRole) const override {
    co_return fail("unsupported EMBEDDING_PROVIDER: " + name_);
  }

 private:
  std::string name_;
};

// Gives every provider's constructor the same signature, so that it fits the table's function
// pointer.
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
    {"local", make<LocalEmbedder>},
    {"builtin", make<BuiltinEmbedder>},
};

// The counters of kProviders[i], made once: a request never takes the registry's lock.
const CallCounters& countersOf(std::size_t i) {
  // Filled completely before the first reference is handed out and never changed afterwards, so
  // the references that CountedEmbedder keeps are not invalidated by reallocation.
  static const std::vector<CallCounters> counters = [] {
    std::vector<CallCounters> made;
    for (const auto& provider : kProviders) made.emplace_back(provider.name);
    return made;
  }();
  return counters[i];
}

}  // namespace

std::shared_ptr<const Embedder> chooseEmbedder(const Settings& settings) {
  for (std::size_t i = 0; i < std::size(kProviders); ++i) {
    if (kProviders[i].name == settings.provider) {
      return std::make_shared<const CountedEmbedder>(kProviders[i].make(settings), countersOf(i));
    }
  }
  // Not wrapped, so these failures reach no provider's counters.
  return std::make_shared<const UnsupportedProvider>(settings.provider);
}

RequestEmbedding fromEnvironment() {
  Settings settings = readSettings();
  // The built-in model has a dimension of its own, which an unset EMBEDDING_DIM takes.
  if (settings.provider == "builtin") settings.dim = builtinDim(settings.model);
  return {settings.dim, chooseEmbedder(settings)};
}

}  // namespace kv::embedding
