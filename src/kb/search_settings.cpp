/*
 * Fills the search settings from environment variables, or gives the first failure in place of
 * them.
 */
#include "kb/search_settings.hpp"

#include "base/settings.hpp"

namespace kv::kb {

Result<SearchSettings> readSearchSettings() {
  SearchSettings settings;
  settings.textSearchConfig = envTrimmed("TEXT_SEARCH_CONFIG");
  if (settings.textSearchConfig.empty()) settings.textSearchConfig = kDefaultTextSearchConfig;
  // The list is built whole before the loop runs, so all four reads happen, in this order, even
  // when an earlier one fails.
  for (auto read : {readPositive("EXACT_SEARCH_ROWS", settings.exactSearchRows),
                    readPositive("HALFVEC_OVERSAMPLE", settings.halfvecOversample),
                    readPositive("BIT_OVERSAMPLE", settings.bitOversample),
                    readPositive("TEXT_SEARCH_CANDIDATES", settings.textCandidates)}) {
    if (!read) return fail(read.error());
  }
  return settings;
}

}  // namespace kv::kb
