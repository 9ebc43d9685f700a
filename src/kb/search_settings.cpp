#include "kb/search_settings.hpp"

#include "base/settings.hpp"

namespace kv::kb {

SearchSettings readSearchSettings() {
  std::string config = envTrimmed("TEXT_SEARCH_CONFIG");
  if (config.empty()) config = kDefaultTextSearchConfig;
  return SearchSettings{std::move(config)};
}

}  // namespace kv::kb
