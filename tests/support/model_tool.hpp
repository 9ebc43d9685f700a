#pragma once
// What the model tools of the reference comparisons (model-embed, model-rerank) share: the hub's
// settings from the environment, as the service and the hub's Python client read them, and their
// input, a JSON array on stdin.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "json/codec.hpp"
#include "models/hub.hpp"

namespace kv::test {

inline std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// HF_HUB_CACHE (or HF_HOME, HOME), HF_ENDPOINT and HF_TOKEN.
inline models::HubSettings hubFromEnvironment() {
  models::HubSettings hub;
  hub.cacheDir =
      models::hubCacheDir(environmentValue("HF_HUB_CACHE"), environmentValue("HF_HOME"), environmentValue("HOME"));
  if (!environmentValue("HF_ENDPOINT").empty()) hub.endpoint = environmentValue("HF_ENDPOINT");
  hub.token = environmentValue("HF_TOKEN");
  return hub;
}

// stdin as a JSON array, or nothing (with a message on stderr under the tool's name).
inline std::optional<json::Array> readInputArray(const char* tool) {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto items = json::parseValue(input);
  if (!items || !items->isArray()) {
    std::cerr << tool << ": stdin is not a JSON array\n";
    return std::nullopt;
  }
  return items->asArray();
}

}  // namespace kv::test
