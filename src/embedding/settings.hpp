#pragma once
// The embedding settings, each read from the process environment at every call and trimmed of
// Unicode white space (unset and blank are the same). Thread-safe as long as nobody changes the
// environment at the same time.
#include <string>
#include <string_view>

namespace kv::embedding {

inline constexpr std::string_view kDefaultLlamaCppURL = "http://127.0.0.1:8092";
inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com";
inline constexpr std::string_view kDefaultModel = "text-embedding-3-small";

// EMBEDDING_PROVIDER lower-cased; when blank, "llamacpp" if LLAMA_CPP_URL is set, else "openai".
std::string chosenProvider();

// LLAMA_CPP_URL (or the local default) followed by "/embedding".
std::string llamaCppEndpoint();

// OPENAI_BASE_URL (or the public API) followed by "/v1/embeddings".
std::string openAIEndpoint();

std::string openAIKey();

// EMBEDDING_MODEL, or the default model.
std::string embeddingModel();

// The base with every trailing "/" removed, followed by path.
std::string endpointURL(std::string_view base, std::string_view path);

}  // namespace kv::embedding
