/*
 * The default replaces an empty trimmed value before the string is moved into the result.
 */
#include "kb/search_settings.hpp"

#include "frame/settings.hpp"

namespace kv::kb {

SearchSettings readSearchSettings() {
  std::string config = frame::envTrimmed("TEXT_SEARCH_CONFIG");
  if (config.empty()) config = kDefaultTextSearchConfig;
  return SearchSettings{std::move(config)};
}

}  // namespace kv::kb
