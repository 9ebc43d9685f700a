#pragma once
// The settings of /kb/search, read once at start and passed to the handler.
#include <string>
#include <string_view>

namespace kv::kb {

inline constexpr std::string_view kDefaultTextSearchConfig = "simple";

struct SearchSettings {
  // TEXT_SEARCH_CONFIG without surrounding white space, "simple" when unset or blank: the
  // PostgreSQL text search configuration of the text and hybrid modes (simple assumes no
  // language; english and the others stem). db/schema.sql builds the full-text index from the
  // same variable by the same rule, so that the index serves the queries.
  std::string textSearchConfig;
};

SearchSettings readSearchSettings();

}  // namespace kv::kb
