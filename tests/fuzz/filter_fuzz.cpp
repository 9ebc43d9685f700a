// Fuzzes the filter compiler with arbitrary JSON text, compiled from placeholder 3.
//
// Property, checked on every input that parses as JSON:
// - a failure carries one of the compiler's fixed messages;
// - a success's condition is a sentence of the compiler's grammar, read by the recursive-descent
//   reader below and nothing else:
//     cond  := "TRUE" | leaf | group (" AND " group)* | group (" OR " group)*
//     group := "(" cond ")"                                   (at most 64 groups deep)
//     leaf  := eq | in | "NOT coalesce(" eq ", false)" | "NOT coalesce(" in ", false)"
//            | "metadata #>> '{" P "}' ILIKE '%' || $" N " || '%'"   text, a LIKE literal
//            | "metadata #> '{" P "}' @> $" N "::jsonb"       JSON text (a non-empty array)
//            | "(jsonb_typeof(metadata #> '{" P "}') = 'number' AND metadata #> '{" P "}' " C " $" N "::jsonb)"
//                                                              JSON text (a number)
//            | "(jsonb_typeof(metadata #> '{" P "}') = 'string' AND metadata #>> '{" P "}' " C " $" N
//              " COLLATE \"C\")"                              text
//            | "metadata ? '" S "'" | "(metadata #> '{" P "}') ? '" S "'"
//     eq    := "metadata #>> '{" P "}' = $" N                 text
//            | "metadata #> '{" P "}' = $" N "::jsonb"         JSON text (not a string)
//     in    := strs | jsons | "(" strs " OR " jsons ")"        (the same P in both)
//     strs  := "metadata #>> '{" P "}' = ANY($" N ")"         text list
//     jsons := "metadata #> '{" P "}' = ANY($" N "::jsonb[])" JSON text list (none a string)
//     C     := ">" | ">=" | "<" | "<="                        (the same P on both sides)
//     P     := S ("," S)*      S := [A-Za-z0-9_]+      N := decimal without leading zeros
//   so the only text besides the fixed formats is path segments of [A-Za-z0-9_];
// - the k-th placeholder read, left to right, is $(3 + k), the k-th parameter has the kind the
//   placeholder's format binds (as marked above), and there are exactly next - 3 of both; a LIKE
//   literal has every %, _ and \ escaped by a \.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "json/codec.hpp"
#include "kb/filter.hpp"

namespace {

using kv::kb::FilterParam;
using kv::kb::FilterSQL;

constexpr int kStart = 3;

[[noreturn]] void violated(const char* what, const FilterSQL& r) {
  std::fprintf(stderr, "property violated: %s\ncondition: %s\nnext: %d, params: %zu\n", what,
               r.condition.c_str(), r.next, r.params.size());
  std::abort();
}

class Grammar {
 public:
  explicit Grammar(const FilterSQL& r) : r_(r), s_(r.condition) {}

  bool accepts() {
    return cond(0) && pos_ == s_.size() && next_ == r_.next &&
           r_.params.size() == static_cast<std::size_t>(r_.next - kStart);
  }

 private:
  struct Mark {
    std::size_t pos;
    int next;
  };
  Mark mark() const { return {pos_, next_}; }
  bool restore(Mark m) {
    pos_ = m.pos;
    next_ = m.next;
    return false;
  }

  bool eat(std::string_view t) {
    if (s_.substr(pos_).starts_with(t)) {
      pos_ += t.size();
      return true;
    }
    return false;
  }
  bool segment() {
    const std::size_t begin = pos_;
    auto allowed = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (pos_ < s_.size() && allowed(s_[pos_])) ++pos_;
    return pos_ > begin;
  }
  // A path; `same` asks for the text of the path read before (the two halves of one leaf).
  bool path(std::string_view* same = nullptr) {
    const std::size_t begin = pos_;
    if (!segment()) return false;
    while (eat(",")) {
      if (!segment()) return false;
    }
    const std::string_view read = s_.substr(begin, pos_ - begin);
    if (same == nullptr) {
      last_ = read;
      return true;
    }
    return read == *same;
  }
  bool samePath() {
    std::string_view before = last_;
    return path(&before);
  }

  // What a JSON text parameter must hold, by the format that binds it.
  enum class Json { nonEmptyArray, number, notString };
  static bool jsonIs(const std::string& text, Json want) {
    const auto v = kv::json::parseValue(text);
    if (!v) return false;
    switch (want) {
      case Json::nonEmptyArray: return v->isArray() && !v->asArray().empty();
      case Json::number: return v->isNumber();
      case Json::notString: return !v->isString();
    }
    return false;
  }
  // No bare % or _, and every \ escapes one of % _ \.
  static bool likeLiteral(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '%' || t[i] == '_') return false;
      if (t[i] == '\\') {
        if (i + 1 == t.size() || (t[i + 1] != '%' && t[i + 1] != '_' && t[i + 1] != '\\')) return false;
        ++i;
      }
    }
    return true;
  }

  // "$N" where N is the next expected number and the parameter for it has kind K; `check` tests
  // its value.
  template <class K, class Check>
  bool placeholder(Check check) {
    if (!eat("$")) return false;
    const std::size_t begin = pos_;
    long long n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - begin < 10) {
      n = n * 10 + (s_[pos_++] - '0');
    }
    if (pos_ == begin || (s_[begin] == '0') || n != next_) return false;
    const auto index = static_cast<std::size_t>(next_ - kStart);
    if (index >= r_.params.size() || !std::holds_alternative<K>(r_.params[index])) return false;
    if (!check(std::get<K>(r_.params[index]))) return false;
    ++next_;
    return true;
  }
  template <class K>
  bool placeholder() {
    return placeholder<K>([](const K&) { return true; });
  }
  bool jsonPlaceholder(Json want) {
    return placeholder<kv::kb::JsonTextParam>([want](const auto& p) { return jsonIs(p.json, want); });
  }

  bool strs() {
    return eat("metadata #>> '{") && path() && eat("}' = ANY(") && placeholder<kv::kb::TextListParam>() && eat(")");
  }
  bool jsons(bool afterStrs) {
    return eat("metadata #> '{") && (afterStrs ? samePath() : path()) && eat("}' = ANY(") &&
           placeholder<kv::kb::JsonTextListParam>([](const auto& p) {
             for (const auto& item : p.items) {
               if (!jsonIs(item, Json::notString)) return false;
             }
             return !p.items.empty();
           }) &&
           eat("::jsonb[])");
  }
  bool in() {
    const Mark m = mark();
    if (eat("(") && strs() && eat(" OR ") && jsons(true) && eat(")")) return true;
    restore(m);
    if (strs()) return true;
    restore(m);
    if (jsons(false)) return true;
    return restore(m);
  }
  bool eq() {
    const Mark m = mark();
    if (eat("metadata #>> '{") && path() && eat("}' = ") && placeholder<kv::kb::TextParam>()) return true;
    restore(m);
    if (eat("metadata #> '{") && path() && eat("}' = ") && jsonPlaceholder(Json::notString) && eat("::jsonb")) {
      return true;
    }
    return restore(m);
  }
  bool comparison() {
    for (std::string_view c : {">= ", "<= ", "> ", "< "}) {
      if (eat(c)) return true;
    }
    return false;
  }

  bool leaf() {
    const Mark m = mark();
    if (eq() || in()) return true;
    if (eat("NOT coalesce(") && (eq() || in()) && eat(", false)")) return true;
    restore(m);
    if (eat("metadata #>> '{") && path() && eat("}' ILIKE '%' || ") &&
        placeholder<kv::kb::TextParam>([](const auto& p) { return likeLiteral(p.text); }) && eat(" || '%'")) {
      return true;
    }
    restore(m);
    if (eat("metadata #> '{") && path() && eat("}' @> ") && jsonPlaceholder(Json::nonEmptyArray) &&
        eat("::jsonb")) {
      return true;
    }
    restore(m);
    if (eat("(jsonb_typeof(metadata #> '{") && path() && eat("}') = 'number' AND metadata #> '{") && samePath() &&
        eat("}' ") && comparison() && jsonPlaceholder(Json::number) && eat("::jsonb)")) {
      return true;
    }
    restore(m);
    if (eat("(jsonb_typeof(metadata #> '{") && path() && eat("}') = 'string' AND metadata #>> '{") && samePath() &&
        eat("}' ") && comparison() && placeholder<kv::kb::TextParam>() && eat(" COLLATE \"C\")")) {
      return true;
    }
    restore(m);
    if (eat("metadata ? '") && segment() && eat("'")) return true;
    restore(m);
    if (eat("(metadata #> '{") && path() && eat("}') ? '") && segment() && eat("'")) return true;
    return restore(m);
  }

  bool group(int depth) {
    return depth < kv::kb::kMaxFilterDepth && eat("(") && cond(depth + 1) && eat(")");
  }

  bool cond(int depth) {
    if (eat("TRUE") || leaf()) return true;
    if (!group(depth)) return false;
    const std::string_view separator = s_.substr(pos_).starts_with(" AND ") ? " AND " : " OR ";
    while (eat(separator)) {
      if (!group(depth)) return false;
    }
    return true;
  }

  const FilterSQL& r_;
  std::string_view s_;
  std::size_t pos_ = 0;
  int next_ = kStart;
  std::string_view last_;  // the path read last
};

const std::set<std::string, std::less<>> kMessages = {
    "and must be a non-empty array",
    "and items must be objects",
    "or must be a non-empty array",
    "or items must be objects",
    "unsupported filter operator",
    "eq must be an object with a single field",
    "in must be an object with a single field",
    "contains must be an object with a single field",
    "exists must be an object with a single field",
    "gt must be an object with a single field",
    "gte must be an object with a single field",
    "lt must be an object with a single field",
    "lte must be an object with a single field",
    "ne must be an object with a single field",
    "nin must be an object with a single field",
    "gt must be number or string",
    "gte must be number or string",
    "lt must be number or string",
    "lte must be number or string",
    "nin must be a non-empty array",
    "filter path must start with metadata.",
    "filter path contains invalid characters",
    "in must be a non-empty array",
    "contains array must be non-empty",
    "contains must be string or array",
    "filter is nested too deeply",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value =
      kv::json::parseValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto r = kv::kb::buildFilterSQL(&*value, kStart);
  if (!r) {
    if (!kMessages.contains(r.error().message)) {
      std::fprintf(stderr, "unexpected message: %s\n", r.error().message.c_str());
      std::abort();
    }
    return 0;
  }
  if (!Grammar(*r).accepts()) violated("condition outside the grammar or numbering", *r);
  return 0;
}
