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

// Whether any string or object key of a JSON value holds a NUL character, which PostgreSQL's
// jsonb cannot store.
bool valueHoldsNul(const json::Value& value);

// What every write of a chunk must satisfy beyond a route's own checks, tested in this order
// after them, before anything is embedded or stored: the collection by the rule that searches
// apply ("collection is invalid"), content and metadata without NUL characters ("content must not
// contain NUL characters", "metadata must not contain NUL characters"). The failure's message is
// the route's 400 "invalid_request" answer.
Result<void> validateChunkWrite(std::string_view collection, std::string_view content, const json::Object& metadata);

// Every component of a client's vector within the range of the column's 4-byte floats; fails with
// "<field> values must fit in a 4-byte float".
Result<void> validateVectorValues(const std::vector<double>& values, std::string_view field);

// "[c1,c2,...]" with each component as "%.8f" writes it (never exponent form, any magnitude).
// Callers pass finite values; a NaN or an infinity gives a component the database refuses.
std::string vectorLiteral(const std::vector<double>& values);
// The same text appended to out.
void appendVectorLiteral(std::string& out, const std::vector<double>& values);
// The same vector in pgvector's binary form (vector_recv's), vectorBinarySize bytes written at
// out, each component the float that the database reads from the literal's text: a column stores
// the same floats either way, and the server is spared reading the text.
std::size_t vectorBinarySize(const std::vector<double>& values);
void writeVectorBinary(char* out, const std::vector<double>& values);

// 1 - d/2 as one fused multiply-add, clamped to [0, 1]; a NaN passes through.
double distanceToSimilarity(double distance);

// For 0 < minScore <= 1: the largest distance whose score is at least minScore, so that a row
// scores at least minScore exactly when its distance is at most this (NaN and infinite distances,
// which score 0, are never at most it).
double maxDistanceForScore(double minScore);

// {"contains": {"metadata.permissions.users": users}}: a row is visible when its stamped user
// list contains every one of these users. Meant for a non-empty list (an empty one does not
// compile).
json::Value userScopeFilter(const std::vector<std::string>& users);

}  // namespace kv::kb
