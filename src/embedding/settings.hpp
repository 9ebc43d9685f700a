#pragma once
// The embedding settings, each read from the process environment when asked and trimmed of
// Unicode white space (unset and blank are the same). Thread-safe as long as nobody changes the
// environment at the same time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::embedding {

inline constexpr std::string_view kDefaultLlamaCppURL = "http://127.0.0.1:8092";
inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com";
inline constexpr std::string_view kDefaultModel = "text-embedding-3-small";
inline constexpr std::string_view kDefaultBuiltinModel = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr std::string_view kDefaultRerankModel = "cross-encoder/ms-marco-MiniLM-L6-v2";

// All of them, as one request sees them.
struct Settings {
  std::string provider;          // chosenProvider()
  std::string llamaCppEndpoint;  // llamaCppEndpoint()
  std::string openAIEndpoint;    // openAIEndpoint()
  std::string openAIKey;         // openAIKey()
  std::string model;             // embeddingModel()
  std::int64_t dim;              // embeddingDim()
};

Settings readSettings();

// EMBEDDING_PROVIDER lower-cased; when blank, "llamacpp" if LLAMA_CPP_URL is set, else "openai".
std::string chosenProvider();

// LLAMA_CPP_URL (or the local default) followed by "/embedding".
std::string llamaCppEndpoint();

// OPENAI_BASE_URL (or the public API) followed by "/v1/embeddings".
std::string openAIEndpoint();

std::string openAIKey();

// EMBEDDING_MODEL, or the provider's default model.
std::string embeddingModel(std::string_view provider = {});

// RERANK_MODEL, or the default cross-encoder: the model that reranks searches that ask for it.
std::string rerankModel();

// EMBEDDING_DIM when it is a positive decimal integer (an optional sign, digits only, within 64
// bits), else 1024. Never fails.
std::int64_t embeddingDim();

// EMBEDDING_DIM when it is such an integer, else nothing.
std::optional<std::int64_t> configuredDim();

// The base with every trailing "/" removed, followed by path.
std::string endpointURL(std::string_view base, std::string_view path);

}  // namespace kv::embedding
