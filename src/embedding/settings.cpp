/*
 * Reads the embedding settings from the environment and fills in defaults. Nothing is cached: each
 * function reads its variables again when called, and readSettings() gathers them into one record.
 * Most values go through orDefault(), so a blank variable counts as unset.
 */
#include "embedding/settings.hpp"

#include <charconv>
#include <cstdint>

#include "base/settings.hpp"
#include "base/unicode.hpp"

namespace kv::embedding {

namespace {

constexpr std::int64_t kDefaultDim = 1024;

std::string orDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Unicode simple lower-casing; invalid UTF-8 bytes come out as U+FFFD.
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The loop has no step of its own: decodeUtf8 moves i past what it read.
  for (std::size_t i = 0; i < s.size();) appendUtf8(out, toLower(decodeUtf8(s, i)));
  return out;
}

}  // namespace

Settings readSettings() {
  // Read first, because the model's default depends on it; it is moved into the record only after
  // that use.
  std::string provider = chosenProvider();
  std::string model = embeddingModel(provider);
  return {std::move(provider), llamaCppEndpoint(), openAIEndpoint(), openAIKey(), std::move(model), embeddingDim()};
}

std::string chosenProvider() {
  auto provider = lowerCase(envTrimmed("EMBEDDING_PROVIDER"));
  if (!provider.empty()) return provider;
  return envTrimmed("LLAMA_CPP_URL").empty() ? "openai" : "llamacpp";
}

std::string llamaCppEndpoint() {
  return endpointURL(orDefault(envTrimmed("LLAMA_CPP_URL"), kDefaultLlamaCppURL),
                     "/embedding");
}

std::string openAIEndpoint() {
  return endpointURL(orDefault(envTrimmed("OPENAI_BASE_URL"), kDefaultOpenAIBaseURL),
                     "/v1/embeddings");
}

std::string openAIKey() { return envTrimmed("OPENAI_API_KEY"); }

std::string embeddingModel(std::string_view provider) {
  // Only "builtin" has a default of its own; every other provider, and the empty one, gets
  // kDefaultModel.
  return orDefault(envTrimmed("EMBEDDING_MODEL"), provider == "builtin" ? kDefaultBuiltinModel : kDefaultModel);
}

std::string rerankModel() { return orDefault(envTrimmed("RERANK_MODEL"), kDefaultRerankModel); }

std::string endpointURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

std::int64_t embeddingDim() { return configuredDim().value_or(kDefaultDim); }

std::optional<std::int64_t> configuredDim() {
  const std::string setting = envTrimmed("EMBEDDING_DIM");
  std::string_view text = setting;
  // from_chars takes no leading plus, so one is dropped here: "+512" gives 512, while "+-5" leaves
  // "-5", which the digit test refuses.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t dim = 0;
  // Digits only: from_chars alone would also take a second sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dim);
  // A number beyond 64 bits sets ec, and "0" is stopped by the last test, so a returned value is
  // at least 1.
  if (ec != std::errc() || end != text.data() + text.size() || dim <= 0) return std::nullopt;
  return dim;
}

}  // namespace kv::embedding
