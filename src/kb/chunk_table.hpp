#pragma once
// What the upsert, search and listings share about kb_doc_chunks: the collection-name rule, the
// text form in which vectors travel to the database, the score derived from a cosine distance, and
// the filter node that restricts reads to the rows a key's users may see. Pure functions:
// thread-safe, no state.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kv::kb {

// 1 to 50 bytes of a-z, 0-9 and "_"; fails with "invalid length" (tested first) or
// "invalid character".
Result<void> validateCollection(std::string_view name);

// "[c1,c2,...]" with each component as "%.8f" writes it (never exponent form, any magnitude).
// Callers pass finite values; a NaN or an infinity gives a component the database refuses.
std::string vectorLiteral(const std::vector<double>& values);

// 1 - d/2 as one fused multiply-add, clamped to [0, 1]; a NaN passes through.
double distanceToSimilarity(double distance);

// {"contains": {"metadata.permissions.users": users}}: a row is visible when its stamped user
// list contains every one of these users. Meant for a non-empty list (an empty one does not
// compile).
json::Value userScopeFilter(const std::vector<std::string>& users);

}  // namespace kv::kb
