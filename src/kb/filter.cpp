#include "kb/filter.hpp"

#include <charconv>
#include <cmath>

#include "json/codec.hpp"

namespace kv::kb {

namespace {

constexpr std::string_view kUnsupported = "unsupported filter operator";

bool isPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Shortest round-trip digits, laid out in fixed notation for decimal exponents -4..5 and in
// exponent notation ("1e+06", "1.5e-07") otherwise.
void appendNumberText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Inf" : "+Inf";
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  for (std::size_t i = e + 2; i < sci.size(); ++i) exp = exp * 10 + (sci[i] - '0');
  if (sci[e + 1] == '-') exp = -exp;
  if (exp < -4 || exp > 5) {
    out += sci;  // to_chars already writes a sign and at least two exponent digits
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(1, mantissa.front());
  if (mantissa.size() > 2) digits += mantissa.substr(2);  // skip the point
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const auto whole = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

// The text that "eq" and "in" compare with what #>> extracts.
void appendValueText(std::string& out, const json::Value& v) {
  if (v.isNull()) {
    out += "<nil>";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isNumber()) {
    appendNumberText(out, v.asNumber());
  } else if (v.isString()) {
    out += v.asString();
  } else if (v.isArray()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.asArray()) {
      if (!first) out += ' ';
      first = false;
      appendValueText(out, e);
    }
    out += ']';
  } else {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v.asObject()) {  // keys are held in ascending order
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      appendValueText(out, e);
    }
    out += ']';
  }
}

std::string valueText(const json::Value& v) {
  std::string s;
  appendValueText(s, v);
  return s;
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
    for (std::string_view op : {"eq", "in", "contains", "exists"}) {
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
    if (op == "eq") {
      text("metadata #>> '{", p, "}' = ", placeholder());
      out_.params.emplace_back(TextParam{valueText(operand)});
    } else if (op == "in") {
      if (!operand.isArray() || operand.asArray().empty()) {
        return fail("in must be a non-empty array");
      }
      TextListParam list;
      for (const auto& e : operand.asArray()) list.items.push_back(valueText(e));
      text("metadata #>> '{", p, "}' = ANY(", placeholder(), ")");
      out_.params.emplace_back(std::move(list));
    } else if (operand.isString()) {  // contains
      text("metadata #>> '{", p, "}' ILIKE '%' || ", placeholder(), " || '%'");
      out_.params.emplace_back(TextParam{operand.asString()});
    } else if (operand.isArray()) {
      if (operand.asArray().empty()) return fail("contains array must be non-empty");
      auto encoded = json::encode(operand);
      if (!encoded) return fail(std::move(encoded.error()));
      text("metadata #> '{", p, "}' @> ", placeholder(), "::jsonb");
      out_.params.emplace_back(JsonTextParam{std::move(*encoded)});
    } else {
      return fail("contains must be string or array");
    }
    return {};
  }

  FilterSQL take() { return std::move(out_); }

 private:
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
};

}  // namespace

Result<FilterSQL> buildFilterSQL(const json::Value* node, int start) {
  const json::Value absent;
  Compiler c(start);
  if (auto r = c.node(node != nullptr ? *node : absent, 0); !r) return fail(std::move(r.error()));
  return c.take();
}

Result<FilterSQL> buildSimpleOp(std::string_view op, const json::Value& value, int start) {
  if (op != "eq" && op != "in" && op != "contains" && op != "exists") {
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
