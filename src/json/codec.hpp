#pragma once
// Records declare their fields once, and both directions come from that declaration:
//
//   struct CollectionItem {
//     std::string name;
//     std::int64_t count = 0;
//     static constexpr std::string_view jsonName = "CollectionItem";
//     static constexpr auto jsonFields() {
//       return std::make_tuple(json::field("name", &CollectionItem::name),
//                              json::field("count", &CollectionItem::count));
//     }
//   };
//
// encode() writes the fields in declaration order; decode() reads the first JSON value of a text
// with the request rules: unknown members refused (unless allowed), exact-then-case-insensitive
// key matching, later duplicates winning with free-form objects merged, null leaving the zero
// value, and type mismatches reported with the value, the record and field, and the type.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kv::json {

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

// A field that is always written.
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, false};
}
// A field that is left out when it holds no value (empty text or list, absent optional).
template <class C, class M>
constexpr Field<C, M> fieldOmitEmpty(std::string_view key, M C::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::jsonFields();
  T::jsonName;
};

struct DecodeOptions {
  bool allowUnknownFields = false;
  // Free-form values (metadata, filters) refuse an integer that a double cannot hold exactly,
  // which would otherwise be read back as another number: "<field>.<path>: integer N cannot be
  // held exactly (beyond 2^53 only some can); send it as a string".
  bool exactIntegers = true;
};

namespace detail {

struct DecodeContext {
  DecodeOptions options;
  std::string_view record;  // innermost record being filled, empty at top level
  std::string_view field;   // its member being filled
  std::optional<std::string> firstError;
  // An inexact integer found below the free-form value being converted: its literal, and its path
  // as the conversion returns through the enclosing members (".a.0.b").
  std::optional<std::string_view> inexact;
  std::string inexactPath;

  void save(std::string message) {
    if (!firstError) firstError = std::move(message);
  }
  // Saves the inexact integer's failure, if any, under the field's name.
  void reportInexact();
  void typeError(const std::string& value, const std::string& type);
};

// "string", "number", "bool", "array", "object" for the kind of a node.
std::string describe(const Node& n);
// The key as a double-quoted literal with non-printable characters escaped.
std::string quote(std::string_view s);
// Case-insensitive comparison of a member key with a field key (ASCII and simple folding).
bool equalFold(std::string_view a, std::string_view b);
Value toValue(const Node& n, DecodeContext& c);

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string type() { return "string"; }
  static bool empty(const std::string& s) { return s.empty(); }
  static void encode(Writer& w, const std::string& s) { w.string(s); }
  static void decode(const Node& n, std::string& out, DecodeContext& c) {
    if (n.kind == Node::Kind::null) return;
    if (n.kind != Node::Kind::string) return c.typeError(describe(n), type());
    out = n.text;
  }
};

template <>
struct Codec<bool> {
  static std::string type() { return "bool"; }
  static bool empty(bool b) { return !b; }
  static void encode(Writer& w, bool b) { w.boolean(b); }
  static void decode(const Node& n, bool& out, DecodeContext& c) {
    if (n.kind == Node::Kind::null) return;
    if (n.kind != Node::Kind::boolean) return c.typeError(describe(n), type());
    out = n.boolean;
  }
};

template <>
struct Codec<std::int64_t> {
  static std::string type() { return "int"; }
  static bool empty(std::int64_t i) { return i == 0; }
  static void encode(Writer& w, std::int64_t i) { w.integer(i); }
  static void decode(const Node& n, std::int64_t& out, DecodeContext& c);
};

template <>
struct Codec<double> {
  static std::string type() { return "float64"; }
  static bool empty(double d) { return d == 0; }
  static void encode(Writer& w, double d) { w.number(d); }
  static void decode(const Node& n, double& out, DecodeContext& c);
  static void decodeLiteral(std::string_view literal, double& out, DecodeContext& c);
  // Every number of a packed array (reader.hpp), in order, into out (packedCount of them): each
  // converted where it lies, the conversion finding its end, with decodeLiteral's result and errors.
  static void decodePacked(const Node& array, double* out, DecodeContext& c);
};

template <>
struct Codec<Time> {
  static std::string type() { return "time.Time"; }
  static bool empty(const Time&) { return false; }
  static void encode(Writer& w, const Time& t) { w.time(t); }
};

template <>
struct Codec<Value> {
  static std::string type() { return "interface {}"; }
  static bool empty(const Value& v) { return v.isNull(); }
  static void encode(Writer& w, const Value& v) { w.value(v); }
  static void decode(const Node& n, Value& out, DecodeContext& c) {
    out = toValue(n, c);
    c.reportInexact();
  }
};

// A free-form object: a second object for the same member is merged into the first.
template <>
struct Codec<Object> {
  static std::string type() { return "map[string]interface {}"; }
  static bool empty(const Object& o) { return o.empty(); }
  static void encode(Writer& w, const Object& o) {
    w.beginObject();
    for (const auto& [k, v] : o) {
      w.key(k);
      w.value(v);
    }
    w.endObject();
  }
  static void decode(const Node& n, Object& out, DecodeContext& c) {
    if (n.kind == Node::Kind::null) return out.clear();
    if (n.kind != Node::Kind::object) return c.typeError(describe(n), type());
    for (const auto& [k, v] : n.members) {
      const bool before = c.inexact.has_value();
      out.insert_or_assign(k, toValue(v, c));
      if (!before && c.inexact) c.inexactPath.insert(0, "." + k);
    }
    c.reportInexact();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string type() { return Codec<T>::type(); }
  static bool empty(const std::optional<T>& o) { return !o.has_value(); }
  static void encode(Writer& w, const std::optional<T>& o) {
    if (o) Codec<T>::encode(w, *o);
    else w.null();
  }
  static void decode(const Node& n, std::optional<T>& out, DecodeContext& c) {
    if (n.kind == Node::Kind::null) return out.reset();
    if (!out) out.emplace();
    Codec<T>::decode(n, *out, c);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string type() { return "[]" + Codec<T>::type(); }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static void encode(Writer& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& e : v) Codec<T>::encode(w, e);
    w.endArray();
  }
  static void decode(const Node& n, std::vector<T>& out, DecodeContext& c) {
    if (n.kind == Node::Kind::null) return out.clear();
    if (n.kind != Node::Kind::array) return c.typeError(describe(n), type());
    out.clear();
    if (n.packed) {
      out.resize(n.packedCount);
      if constexpr (std::is_same_v<T, double>) {
        Codec<double>::decodePacked(n, out.data(), c);
      } else {
        std::size_t i = 0;
        forEachPackedNumber(n, [&](std::string_view literal) {
          Node element;
          element.kind = Node::Kind::number;
          element.literal = literal;
          Codec<T>::decode(element, out[i++], c);
        });
      }
      return;
    }
    out.resize(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) Codec<T>::decode(n.items[i], out[i], c);
  }
};

// A member of a change: left out (given false), null (given, no value) or a value.
template <class T>
struct Nullable {
  bool given = false;
  std::optional<T> value;
};

template <class T>
struct Codec<Nullable<T>> {
  static std::string type() { return Codec<T>::type(); }
  static bool empty(const Nullable<T>& n) { return !n.given; }
  static void encode(Writer& w, const Nullable<T>& n) { Codec<std::optional<T>>::encode(w, n.value); }
  static void decode(const Node& n, Nullable<T>& out, DecodeContext& c) {
    out.given = true;
    Codec<std::optional<T>>::decode(n, out.value, c);
  }
};

template <Record T>
struct Codec<T> {
  static std::string type() { return std::string(T::jsonName); }
  static bool empty(const T&) { return false; }

  static void encode(Writer& w, const T& v) {
    w.beginObject();
    std::apply([&](const auto&... f) { (encodeField(w, v, f), ...); }, T::jsonFields());
    w.endObject();
  }

  static void decode(const Node& n, T& out, DecodeContext& c) {
    if (n.kind == Node::Kind::null) return;
    if (n.kind != Node::Kind::object) return c.typeError(describe(n), type());
    const auto outerRecord = c.record;
    const auto outerField = c.field;
    constexpr auto fields = T::jsonFields();
    for (const auto& member : n.members) {
      const std::string& key = member.first;
      const Node& value = member.second;
      bool matched = std::apply(
          [&](const auto&... f) { return (decodeIf(f, f.key == key, value, out, c) || ...); }, fields);
      if (!matched) {
        matched = std::apply(
            [&](const auto&... f) {
              return (decodeIf(f, equalFold(f.key, key), value, out, c) || ...);
            },
            fields);
      }
      if (!matched && !c.options.allowUnknownFields) c.save("json: unknown field " + quote(key));
    }
    c.record = outerRecord;
    c.field = outerField;
  }

 private:
  template <class F>
  static void encodeField(Writer& w, const T& v, const F& f) {
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    if (f.omitEmpty && Codec<M>::empty(v.*(f.member))) return;
    w.key(f.key);
    Codec<M>::encode(w, v.*(f.member));
  }
  template <class F>
  static bool decodeIf(const F& f, bool match, const Node& value, T& out, DecodeContext& c) {
    if (!match) return false;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    c.record = T::jsonName;
    c.field = f.key;
    Codec<M>::decode(value, out.*(f.member), c);
    return true;
  }
};

}  // namespace detail

// The JSON text of a value, or a failure when it holds a NaN or an infinity.
template <class T>
Result<std::string> encode(const T& v) {
  Writer w;
  detail::Codec<T>::encode(w, v);
  if (w.failed()) return fail("json: unsupported value: NaN or Inf");
  return std::move(w.text());
}

template <class T>
using Nullable = detail::Nullable<T>;

// Parses the first value into a generic value (numbers as doubles, later duplicate keys win).
Result<Value> parseValue(std::string_view text);

// Fills out from the first JSON value of the text.
template <class T>
Result<void> decode(std::string_view text, T& out, DecodeOptions options = {}) {
  auto node = parseFirst(text);
  if (!node) return fail(std::move(node.error()));
  detail::DecodeContext c{options, {}, {}, {}, {}, {}};
  detail::Codec<T>::decode(*node, out, c);
  if (c.firstError) return fail(std::move(*c.firstError));
  return {};
}

}  // namespace kv::json
