// Fuzzes the filter compiler with arbitrary JSON text, compiled from placeholder 3.
//
// Property, checked on every input that parses as JSON:
// - a failure carries one of the compiler's fixed messages;
// - a success's condition is a sentence of the compiler's grammar, read by the recursive-descent
//   reader below and nothing else:
//     cond  := "TRUE" | leaf | group (" AND " group)* | group (" OR " group)*
//     group := "(" cond ")"                                   (at most 64 groups deep)
//     leaf  := "metadata #>> '{" P "}' = $" N                 text
//            | "metadata #>> '{" P "}' = ANY($" N ")"         text list
//            | "metadata #>> '{" P "}' ILIKE '%' || $" N " || '%'"   text
//            | "metadata #> '{" P "}' @> $" N "::jsonb"       JSON text (a non-empty array)
//            | "metadata ? '" S "'" | "(metadata #> '{" P "}') ? '" S "'"
//     P     := S ("," S)*      S := [A-Za-z0-9_]+      N := decimal without leading zeros
//   so the only text besides the fixed formats is path segments of [A-Za-z0-9_];
// - the k-th placeholder read, left to right, is $(3 + k), the k-th parameter has the kind the
//   placeholder's format binds (as marked above), and there are exactly next - 3 of both.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/reader.hpp"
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
  bool path() {
    if (!segment()) return false;
    while (eat(",")) {
      if (!segment()) return false;
    }
    return true;
  }
  // "$N" where N is the next expected number and the parameter for it has kind K.
  template <class K>
  bool placeholder() {
    if (!eat("$")) return false;
    const std::size_t begin = pos_;
    long long n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - begin < 10) {
      n = n * 10 + (s_[pos_++] - '0');
    }
    if (pos_ == begin || (s_[begin] == '0') || n != next_) return false;
    const auto index = static_cast<std::size_t>(next_ - kStart);
    if (index >= r_.params.size() || !std::holds_alternative<K>(r_.params[index])) return false;
    if constexpr (std::is_same_v<K, kv::kb::JsonTextParam>) {
      const auto v = kv::json::parseValue(std::get<K>(r_.params[index]).json);
      if (!v || !v->isArray() || v->asArray().empty()) return false;
    }
    ++next_;
    return true;
  }

  bool leaf() {
    const Mark m = mark();
    if (eat("metadata #>> '{") && path() && eat("}' ")) {
      const Mark op = mark();
      if (eat("= ANY(") && placeholder<kv::kb::TextListParam>() && eat(")")) return true;
      restore(op);
      if (eat("= ") && placeholder<kv::kb::TextParam>()) return true;
      restore(op);
      if (eat("ILIKE '%' || ") && placeholder<kv::kb::TextParam>() && eat(" || '%'")) return true;
    }
    restore(m);
    if (eat("metadata #> '{") && path() && eat("}' @> ") && placeholder<kv::kb::JsonTextParam>() &&
        eat("::jsonb")) {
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
