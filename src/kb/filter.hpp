#pragma once
// The metadata filter compiler: turns a filter node of the JSON filter language into one SQL
// condition over kb_doc_chunks.metadata plus its parameter values, with placeholders $n numbered
// from a start the caller chooses. Path segments are checked (ASCII letters, digits, "_") before
// any text is produced, and every value travels as a parameter, so the condition is safe to
// splice into a statement. Pure functions: thread-safe, no state, nothing left behind on failure.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kv::kb {

// A text parameter ("eq" and "ne" with a string, "contains" with a string, a comparison with a
// string).
struct TextParam {
  std::string text;
  friend bool operator==(const TextParam&, const TextParam&) = default;
};
// A text-array parameter (the strings of "in" and "nin").
struct TextListParam {
  std::vector<std::string> items;
  friend bool operator==(const TextListParam&, const TextListParam&) = default;
};
// A text parameter that the condition casts with ::jsonb ("contains" with an array; "eq" and "ne"
// with any other value than a string; a comparison with a number).
struct JsonTextParam {
  std::string json;
  friend bool operator==(const JsonTextParam&, const JsonTextParam&) = default;
};
// A text-array parameter that the condition casts with ::jsonb[] (the values of "in" and "nin"
// other than strings, each as JSON text).
struct JsonTextListParam {
  std::vector<std::string> items;
  friend bool operator==(const JsonTextListParam&, const JsonTextListParam&) = default;
};
// A parameter of a compiled filter, by how the database layer binds it.
using FilterParam = std::variant<TextParam, TextListParam, JsonTextParam, JsonTextListParam>;

struct FilterSQL {
  std::string condition;
  std::vector<FilterParam> params;  // params[i] is the value of placeholder start + i
  int next = 1;                     // the first placeholder number the condition does not use
  friend bool operator==(const FilterSQL&, const FilterSQL&) = default;
};

// Groups ("and", "or") nested deeper than this are refused with "filter is nested too deeply",
// which bounds the compiler's recursion whatever the request body holds.
inline constexpr int kMaxFilterDepth = 64;

// PostgreSQL's protocol carries at most 65535 parameters in one statement. A filter compiles only
// while its placeholders stay below that, so that the caller has one left after it (a limit);
// beyond, it fails with "filter has too many values".
inline constexpr int kMaxPlaceholder = 65535;

// Compiles a filter node (nullptr, a JSON null or {} place no restriction: "TRUE"). start >= 1.
// The node's meaning comes from the first of "and", "or", "eq", "in", "contains", "exists", "gt",
// "gte", "lt", "lte", "ne", "nin" that it holds; placeholders are numbered depth-first in document
// order. A node that is not an object fails with "unsupported filter operator".
//
// Leaves: "eq" and "in" compare a string with the text at the path and any other value with the
// JSON value there, as JSON (numbers by value); "ne" and "nin" are their exact negations, so a row
// without the path matches them. "contains" with a string is a case-insensitive substring test
// (pattern characters match only themselves), with an array JSON containment. The comparisons
// gt, gte, lt, lte take a number (rows holding a JSON number there, compared numerically) or a
// string (rows holding a JSON string, compared byte by byte).
Result<FilterSQL> buildFilterSQL(const json::Value* node, int start);

// Compiles the client's filter (nullptr when the request has none) joined with the service's own
// scope filter, outside the client's parentheses so that no client filter can widen it:
// "(client) AND (scope)", or the scope alone. The client's filter counts its nesting from its own
// top. Values holding a NUL character, which the database cannot take, fail with "filter values
// must not contain NUL characters", once the whole filter has compiled (in every function here).
Result<FilterSQL> buildScopedFilterSQL(const json::Value* client, const json::Value& scope, int start);

// The stricter rule of the routes that act on what a filter selects (a delete above all): every
// node of the tree holds exactly one key, a group or a leaf operator, or none ({}, no restriction).
// A node with several keys, which buildFilterSQL would read by its first operator alone, fails
// with "filter node holds several operators: "eq", "or"; give each a node of its own"; one with
// an unknown key with "unsupported filter operator: "x"". Nesting is bounded as in buildFilterSQL.
Result<void> checkOneOperatorPerNode(const json::Value& node);

// Compiles one leaf: op is one of the leaf operators above, value what the node holds under it.
Result<FilterSQL> buildSimpleOp(std::string_view op, const json::Value& value, int start);

// The segments of a field path "metadata.a.b" (without "metadata"), each checked to be non-empty
// ASCII letters, digits and underscores.
Result<std::vector<std::string>> parseMetadataPath(std::string_view path);

}  // namespace kv::kb
