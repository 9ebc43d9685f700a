/*
 * Turns parsed nodes into free-form values, integers and doubles, and supplies the error wording,
 * key quoting and key matching that the codec templates rely on. A failure does not stop a
 * conversion: it goes into the shared DecodeContext, which keeps just the first one, and the
 * caller looks at firstError at the end. An integer that a double would alter takes a second
 * route. toValue notes its literal and builds its path while the recursion returns, and
 * reportInexact turns both into a failure once the whole free-form value is converted.
 */
#include "json/codec.hpp"

#include <charconv>

#include "base/hex.hpp"
#include "base/unicode.hpp"

namespace kv::json {

namespace detail {

void DecodeContext::typeError(const std::string& value, const std::string& type) {
  // An empty record means decoding is still at top level, so there is no field to name.
  if (record.empty()) {
    save("json: cannot unmarshal " + value + " into Go value of type " + type);
  } else {
    save("json: cannot unmarshal " + value + " into Go struct field " + std::string(record) + "." +
         std::string(field) + " of type " + type);
  }
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return "bool";
    case Node::Kind::number: return "number";
    case Node::Kind::string: return "string";
    case Node::Kind::array: return "array";
    case Node::Kind::object: return "object";
  }
  return "value";
}

namespace {
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
      (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x3000)
    return false;
  return cp <= 0x10FFFF;
}

// Folds just the characters that have an ASCII lower-case form. Other letters must match exactly,
// so "É" and "é" stay different keys.
char32_t fold(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return cp;
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decodeUtf8(s, i);
    // A one-byte advance marks a malformed byte, which is shown as its hex value. A genuine U+FFFD
    // in the text takes three bytes and goes on to the cases below.
    if (cp == kReplacementChar && i - start == 1) {
      const auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      appendHexByte(out, b);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
  }
  return out + "\"";
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Each side keeps its own index because equal characters may differ in byte length: the Kelvin
    // sign takes three bytes, "k" one.
    if (fold(decodeUtf8(a, i)) != fold(decodeUtf8(b, j))) return false;
  }
  // Both must be used up, otherwise a prefix would count as a match.
  return i == a.size() && j == b.size();
}

namespace {
// The literal as a double; out-of-range literals are refused (an underflow reads as zero).
bool parseDouble(std::string_view literal, double& out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  const auto r = std::from_chars(first, last, out);
  if (r.ec == std::errc()) return true;
  // Out of range either way: strtod tells an overflow (infinite) from an underflow (zero).
  errno = 0;
  // strtod needs a terminated string, which a view does not promise, hence the copy. "1e400" comes
  // back infinite and is refused, "1e-400" comes back as zero and is kept.
  const double d = std::strtod(std::string(literal).c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = d;
  return true;
}
}  // namespace

namespace {
// Whether an integer literal ("-12", no fraction, no exponent) is the double's value exactly.
bool heldExactly(std::string_view literal, double d) {
  const bool negative = literal.starts_with('-');
  const std::string_view digits = literal.substr(negative ? 1 : 0);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return true;  // not an integer literal
  if (digits.size() < 16) return true;  // below 2^53: every integer is held
  char exact[400];
  // Precision 0 in fixed form prints every digit of the stored double, so comparing text shows a
  // change: 9007199254740993 is stored as 9007199254740992 and differs. The sign was cut from the
  // digits, hence fabs.
  const auto r = std::to_chars(exact, exact + sizeof exact, std::fabs(d), std::chars_format::fixed, 0);
  return r.ec == std::errc() && std::string_view(exact, static_cast<std::size_t>(r.ptr - exact)) == digits;
}
}  // namespace

void DecodeContext::reportInexact() {
  if (!inexact) return;
  save(std::string(field) + inexactPath + ": integer " + std::string(*inexact) +
       " cannot be held exactly (beyond 2^53 only some can); send it as a string");
  // Cleared so that the next free-form field starts without this one's literal and path.
  inexact.reset();
  inexactPath.clear();
}

Value toValue(const Node& n, DecodeContext& c) {
  switch (n.kind) {
    case Node::Kind::null: return Value();
    case Node::Kind::boolean: return Value(n.boolean);
    case Node::Kind::string: return Value(n.text);
    case Node::Kind::number: {
      double d = 0;
      Codec<double>::decodeLiteral(n.literal, d, c);
      // Only the first inexact integer is kept, as a view of the literal, so the node's text must
      // outlive the call to reportInexact.
      if (c.options.exactIntegers && !c.inexact && !heldExactly(n.literal, d)) c.inexact = n.literal;
      return Value(d);
    }
    case Node::Kind::array: {
      Array a;
      if (n.packed) {
        std::vector<double> numbers(n.packedCount);
        Codec<double>::decodePacked(n, numbers.data(), c);
        a.reserve(numbers.size());
        std::size_t i = 0;
        forEachPackedNumber(n, [&](std::string_view literal) {
          if (c.options.exactIntegers && !c.inexact && !heldExactly(literal, numbers[i])) {
            c.inexact = literal;
            c.inexactPath = "." + std::to_string(i);
          }
          ++i;
        });
        for (const double d : numbers) a.emplace_back(d);
        return Value(std::move(a));
      }
      a.reserve(n.items.size());
      for (const auto& item : n.items) {
        const bool before = c.inexact.has_value();
        a.push_back(toValue(item, c));
        // Only levels enclosing the find add a step, each in front of the inner ones: in
        // {"a":[true,9007199254740993]} the array gives ".1" and the object makes it ".a.1". Later
        // siblings see the find already set and leave the path alone.
        if (!before && c.inexact) c.inexactPath.insert(0, "." + std::to_string(a.size() - 1));
      }
      return Value(std::move(a));
    }
    case Node::Kind::object: {
      Object o;
      for (const auto& [k, v] : n.members) {
        const bool before = c.inexact.has_value();
        // A later duplicate replaces the earlier value whole, yet an inexact integer in the
        // replaced value is still reported.
        o.insert_or_assign(k, toValue(v, c));
        if (!before && c.inexact) c.inexactPath.insert(0, "." + k);
      }
      return Value(std::move(o));
    }
  }
  return Value();
}

void Codec<std::int64_t>::decode(const Node& n, std::int64_t& out, DecodeContext& c) {
  if (n.kind == Node::Kind::null) return;
  if (n.kind != Node::Kind::number) return c.typeError(describe(n), type());
  std::int64_t v = 0;
  const char* first = n.literal.data();
  const char* last = first + n.literal.size();
  const auto r = std::from_chars(first, last, v);
  // from_chars stops at the first character that is not part of an integer, so "1.5" and "1e3" are
  // refused by the end check and values beyond 64 bits by the error code. The target is written
  // only on success.
  if (r.ec != std::errc() || r.ptr != last) return c.typeError("number " + std::string(n.literal), type());
  out = v;
}

void Codec<double>::decode(const Node& n, double& out, DecodeContext& c) {
  if (n.kind == Node::Kind::null) return;
  if (n.kind != Node::Kind::number) return c.typeError(describe(n), type());
  decodeLiteral(n.literal, out, c);
}

void Codec<double>::decodePacked(const Node& array, double* out, DecodeContext& c) {
  // The reader has checked every literal, so each one is what from_chars reads up to the next
  // separator; only an out-of-range one takes decodeLiteral's way.
  const char* p = array.literal.data();
  const char* const end = p + array.literal.size();
  for (std::size_t i = 0; i < array.packedCount; ++i) {
    while (p < end && (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    const auto r = std::from_chars(p, end, out[i]);
    // Even when out of range, r.ptr stands just past the number, so the slice is exactly its
    // literal. If that overflows, the slot keeps its earlier value and the error is saved.
    if (r.ec != std::errc()) decodeLiteral(std::string_view(p, static_cast<std::size_t>(r.ptr - p)), out[i], c);
    p = r.ptr;
  }
}

void Codec<double>::decodeLiteral(std::string_view literal, double& out, DecodeContext& c) {
  double d = 0;
  if (!parseDouble(literal, d)) return c.typeError("number " + std::string(literal), type());
  out = d;
}

}  // namespace detail

Result<Value> parseValue(std::string_view text) {
  auto node = parseFirst(text);
  if (!node) return fail(std::move(node.error()));
  // Stored values are read back as they are.
  detail::DecodeContext c{{.allowUnknownFields = false, .exactIntegers = false}, {}, {}, {}, {}, {}};
  Value v = detail::toValue(*node, c);
  // With the exactness check off, a number too large for a double is the one failure toValue can
  // leave here.
  if (c.firstError) return fail(std::move(*c.firstError));
  return v;
}

}  // namespace kv::json
