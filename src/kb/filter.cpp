#include "kb/filter.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/codec.hpp"
#include "kb/chunk_table.hpp"

namespace kv::kb {

namespace {

constexpr std::string_view kUnsupported = "unsupported filter operator";
constexpr std::string_view kTooManyValues = "filter has too many values";
constexpr std::string_view kNulInValue = "filter values must not contain NUL characters";

bool isPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The comparison operators and their SQL spelling.
constexpr std::pair<std::string_view, std::string_view> kComparisons[] = {
    {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};

// The leaf operators after the groups, in the fixed order in which a node's key is looked up.
constexpr std::string_view kLeafOperators[] = {"eq", "in", "contains", "exists", "gt", "gte", "lt", "lte", "ne", "nin"};

// A value's ILIKE pattern that matches only itself: the pattern characters %, _ and the escape
// character \ each escaped with \.
std::string likeLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// checkOneOperatorPerNode below a node enclosed by `groups` groups.
Result<void> oneOperatorPerNode(const json::Value& v, int groups) {
  if (!v.isObject() || v.asObject().empty()) return {};  // the compiler answers for a non-object
  const auto& obj = v.asObject();
  std::string keys;
  for (const auto& member : obj) {
    if (!keys.empty()) keys += ", ";
    keys += json::encode(json::Value(member.first)).value_or("\"?\"");
  }
  if (obj.size() > 1) return fail("filter node holds several operators: " + keys + "; give each a node of its own");
  const auto& [key, value] = *obj.begin();
  const bool isGroup = key == "and" || key == "or";
  if (!isGroup && std::find(std::begin(kLeafOperators), std::end(kLeafOperators), key) == std::end(kLeafOperators)) {
    return fail(std::string(kUnsupported) + ": " + keys);
  }
  if (!isGroup || !value.isArray()) return {};
  if (groups >= kMaxFilterDepth) return fail("filter is nested too deeply");
  for (const auto& item : value.asArray()) {
    if (auto r = oneOperatorPerNode(item, groups + 1); !r) return r;
  }
  return {};
}

// Appends the compiled text of a node tree to one condition and one parameter list, so a deep
// tree is not copied level by level.
class Compiler {
 public:
  explicit Compiler(int start) { out_.next = start; }

  // groups: the number of "and"/"or" nodes enclosing this node.
  Result<void> node(const json::Value& v, int groups) {
    if (v.isNull()) {
      out_.condition += "TRUE";
      return {};
    }
    if (!v.isObject()) return fail(std::string(kUnsupported));
    const auto& obj = v.asObject();
    if (obj.empty()) {
      out_.condition += "TRUE";
      return {};
    }
    // Looked up by name in this fixed order: which key decides never depends on key order.
    if (auto it = obj.find("and"); it != obj.end()) {
      return group("and", " AND ", it->second, groups);
    }
    if (auto it = obj.find("or"); it != obj.end()) {
      return group("or", " OR ", it->second, groups);
    }
    for (std::string_view op : kLeafOperators) {
      if (auto it = obj.find(op); it != obj.end()) return leaf(op, it->second);
    }
    return fail(std::string(kUnsupported));
  }

  Result<void> leaf(std::string_view op, const json::Value& v) {
    if (!v.isObject() || v.asObject().size() != 1) {
      return fail(std::string(op) + " must be an object with a single field");
    }
    const auto& [path, operand] = *v.asObject().begin();
    auto segments = parseMetadataPath(path);
    if (!segments) return fail(std::move(segments.error()));

    if (op == "exists") {
      const std::string last = segments->back();  // a copy: pop_back() below frees the original
      if (segments->size() == 1) {
        text("metadata ? '", last, "'");
      } else {
        segments->pop_back();
        text("(metadata #> '{", joined(*segments), "}') ? '", last, "'");
      }
      return {};
    }
    const std::string p = joined(*segments);
    heldNul_ = heldNul_ || valueHoldsNul(operand);
    if (op == "eq") return equals(p, operand);
    if (op == "in") return among("in", p, operand);
    // The exact negations: true wherever the positive form is false or unknown (no such path).
    if (op == "ne" || op == "nin") {
      text("NOT coalesce(");
      auto positive = op == "ne" ? equals(p, operand) : among("nin", p, operand);
      if (!positive) return positive;
      text(", false)");
      return {};
    }
    if (op == "contains") return contains(p, operand);
    return compare(op, p, operand);
  }

  // "(" node ")" followed by the text after it, the node counting its nesting from 0.
  Result<void> wrapped(const json::Value& v, std::string_view after) {
    out_.condition += '(';
    if (auto r = node(v, 0); !r) return r;
    out_.condition += ')';
    out_.condition += after;
    return {};
  }

  // The compiled filter, or the failure of what the database could not take: checked once the
  // whole tree has compiled, so that any error of the tree itself is reported first.
  Result<FilterSQL> take() {
    if (heldNul_) return fail(std::string(kNulInValue));
    if (out_.next > kMaxPlaceholder) return fail(std::string(kTooManyValues));
    return std::move(out_);
  }

 private:
  // A string equals the text at the path, as always; any other value equals the JSON value there
  // as JSON (numbers by value, so 1e6 matches a stored 1000000).
  Result<void> equals(const std::string& p, const json::Value& operand) {
    if (operand.isString()) {
      text("metadata #>> '{", p, "}' = ", placeholder());
      out_.params.emplace_back(TextParam{operand.asString()});
      return {};
    }
    auto encoded = json::encode(operand);
    if (!encoded) return fail(std::move(encoded.error()));
    text("metadata #> '{", p, "}' = ", placeholder(), "::jsonb");
    out_.params.emplace_back(JsonTextParam{std::move(*encoded)});
    return {};
  }

  // "in" and "nin": equals() for each element, the strings and the other values in one list each.
  Result<void> among(std::string_view op, const std::string& p, const json::Value& operand) {
    if (!operand.isArray() || operand.asArray().empty()) {
      return fail(std::string(op) + " must be a non-empty array");
    }
    TextListParam strings;
    JsonTextListParam others;
    for (const auto& e : operand.asArray()) {
      if (e.isString()) {
        strings.items.push_back(e.asString());
        continue;
      }
      auto encoded = json::encode(e);
      if (!encoded) return fail(std::move(encoded.error()));
      others.items.push_back(std::move(*encoded));
    }
    const bool both = !strings.items.empty() && !others.items.empty();
    if (both) text("(");
    if (!strings.items.empty()) {
      text("metadata #>> '{", p, "}' = ANY(", placeholder(), ")");
      out_.params.emplace_back(std::move(strings));
    }
    if (both) text(" OR ");
    if (!others.items.empty()) {
      text("metadata #> '{", p, "}' = ANY(", placeholder(), "::jsonb[])");
      out_.params.emplace_back(std::move(others));
    }
    if (both) text(")");
    return {};
  }

  Result<void> contains(const std::string& p, const json::Value& operand) {
    if (operand.isString()) {
      text("metadata #>> '{", p, "}' ILIKE '%' || ", placeholder(), " || '%'");
      out_.params.emplace_back(TextParam{likeLiteral(operand.asString())});
      return {};
    }
    if (!operand.isArray()) return fail("contains must be string or array");
    if (operand.asArray().empty()) return fail("contains array must be non-empty");
    auto encoded = json::encode(operand);
    if (!encoded) return fail(std::move(encoded.error()));
    text("metadata #> '{", p, "}' @> ", placeholder(), "::jsonb");
    out_.params.emplace_back(JsonTextParam{std::move(*encoded)});
    return {};
  }

  // gt, gte, lt, lte: a number orders the rows whose value there is a JSON number, numerically; a
  // string the rows whose value is a JSON string, byte by byte (so ISO-8601 dates and times order
  // as time does, whatever the database's collation). Both tests are safe in either order.
  Result<void> compare(std::string_view op, const std::string& p, const json::Value& operand) {
    std::string_view sqlOp;
    for (const auto& [name, spelling] : kComparisons) {
      if (name == op) sqlOp = spelling;
    }
    if (operand.isNumber()) {
      auto encoded = json::encode(operand);
      if (!encoded) return fail(std::move(encoded.error()));
      text("(jsonb_typeof(metadata #> '{", p, "}') = 'number' AND metadata #> '{", p, "}' ", sqlOp, " ",
           placeholder(), "::jsonb)");
      out_.params.emplace_back(JsonTextParam{std::move(*encoded)});
      return {};
    }
    if (operand.isString()) {
      text("(jsonb_typeof(metadata #> '{", p, "}') = 'string' AND metadata #>> '{", p, "}' ", sqlOp, " ",
           placeholder(), " COLLATE \"C\")");
      out_.params.emplace_back(TextParam{operand.asString()});
      return {};
    }
    return fail(std::string(op) + " must be number or string");
  }

  Result<void> group(std::string_view name, std::string_view separator, const json::Value& v,
                     int groups) {
    if (groups >= kMaxFilterDepth) return fail("filter is nested too deeply");
    if (!v.isArray() || v.asArray().empty()) {
      return fail(std::string(name) + " must be a non-empty array");
    }
    bool first = true;
    for (const auto& e : v.asArray()) {
      if (!e.isObject()) return fail(std::string(name) + " items must be objects");
      if (!first) out_.condition += separator;
      first = false;
      out_.condition += '(';
      if (auto r = node(e, groups + 1); !r) return r;
      out_.condition += ')';
    }
    return {};
  }

  template <class... Parts>
  void text(const Parts&... parts) {
    (out_.condition.append(parts), ...);
  }

  // "$n" for the next parameter, which the caller appends right after.
  std::string placeholder() { return "$" + std::to_string(out_.next++); }

  static std::string joined(const std::vector<std::string>& segments) {
    std::string s;
    for (const auto& seg : segments) {
      if (!s.empty()) s += ',';
      s += seg;
    }
    return s;
  }

  FilterSQL out_;
  bool heldNul_ = false;
};

}  // namespace

Result<FilterSQL> buildFilterSQL(const json::Value* node, int start) {
  const json::Value absent;
  Compiler c(start);
  if (auto r = c.node(node != nullptr ? *node : absent, 0); !r) return fail(std::move(r.error()));
  return c.take();
}

Result<FilterSQL> buildScopedFilterSQL(const json::Value* client, const json::Value& scope, int start) {
  Compiler c(start);
  if (client != nullptr) {
    if (auto r = c.wrapped(*client, " AND "); !r) return fail(std::move(r.error()));
  }
  if (auto r = client != nullptr ? c.wrapped(scope, "") : c.node(scope, 0); !r) return fail(std::move(r.error()));
  return c.take();
}

Result<void> checkOneOperatorPerNode(const json::Value& node) { return oneOperatorPerNode(node, 0); }

Result<FilterSQL> buildSimpleOp(std::string_view op, const json::Value& value, int start) {
  if (std::find(std::begin(kLeafOperators), std::end(kLeafOperators), op) == std::end(kLeafOperators)) {
    return fail(std::string(kUnsupported));
  }
  Compiler c(start);
  if (auto r = c.leaf(op, value); !r) return fail(std::move(r.error()));
  return c.take();
}

Result<std::vector<std::string>> parseMetadataPath(std::string_view path) {
  constexpr std::string_view prefix = "metadata.";
  if (!path.starts_with(prefix)) return fail("filter path must start with metadata.");
  std::vector<std::string> segments;
  std::string_view rest = path.substr(prefix.size());
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view seg = rest.substr(0, dot);
    // Byte by byte: any byte of a non-ASCII character or an invalid sequence is refused as well.
    bool ok = !seg.empty();
    for (char c : seg) ok = ok && isPathChar(c);
    if (!ok) return fail("filter path contains invalid characters");
    segments.emplace_back(seg);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return segments;
}

}  // namespace kv::kb
