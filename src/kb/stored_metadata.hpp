#pragma once
// The metadata column as answers carry it.
#include <string>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kv::kb {

// Stored metadata text back as a generic value: an object, or null for a NULL column (the empty
// text) or a JSON null; anything else fails with the JSON reader's words.
Result<json::Value> readMetadata(const std::string& text);

}  // namespace kv::kb
