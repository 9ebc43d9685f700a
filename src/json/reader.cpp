/*
 * Parses JSON text by recursive descent: one cursor moves through the text, and value() picks the
 * method for the next construct from its first byte, with object() and array() calling back into
 * value() for what they hold. A parsing method leaves the cursor just past what it read and
 * returns true, or stores a message and returns false, which its callers pass straight up until
 * first() turns it into a failure. Arrays of plain numbers take a shortcut that rewinds the cursor
 * when it does not apply.
 */
#include "json/reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/hex.hpp"
#include "base/unicode.hpp"

namespace kv::json {

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

namespace {

// The character of a syntax error as the messages show it: in single quotes, escaped the way a
// quoted string literal would escape it.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default: {
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        appendHexByte(s, c);
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        s += "\\u00";
        appendHexByte(s, c);
      } else {
        appendUtf8(s, c);  // the byte read as a Latin-1 character
      }
    }
  }
  return s + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Node> first() {
    skipSpace();
    // Empty or all-whitespace text gives "EOF", while text that breaks off inside a value gives
    // "unexpected EOF".
    if (pos_ >= s_.size()) return fail("EOF");
    Node n;
    if (!value(n, 0)) return fail(std::move(error_));
    return n;
  }

 private:
  // Returns false so that a parsing method can store its message and leave in one return
  // statement.
  bool error(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool unexpectedEOF() { return error("unexpected EOF"); }
  // Reads the byte at pos_, so callers check atEnd() first and call this while pos_ is still on
  // the offending byte.
  bool invalid(std::string_view context) {
    return error("invalid character " + quoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                 std::string(context));
  }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }

  bool value(Node& n, std::size_t depth) {
    if (atEnd()) return unexpectedEOF();
    switch (s_[pos_]) {
      case '{': return object(n, depth + 1);
      case '[': return array(n, depth + 1);
      case '"':
        n.kind = Node::Kind::string;
        return string(n.text);
      case 't': n.kind = Node::Kind::boolean, n.boolean = true; return literal("true");
      case 'f': n.kind = Node::Kind::boolean, n.boolean = false; return literal("false");
      case 'n': n.kind = Node::Kind::null; return literal("null");
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          n.kind = Node::Kind::number;
          return number(n.literal);
        }
        return invalid("looking for beginning of value");
    }
  }

  bool object(Node& n, std::size_t depth) {
    // The outermost container has depth 1, so 1000 nested levels are accepted and the 1001st is
    // refused. This bounds the recursion, and with it the stack that a deeply nested text can use.
    if (depth > kMaxDepth) return error("exceeded max depth");
    n.kind = Node::Kind::object;
    ++pos_;
    skipSpace();
    if (atEnd()) return unexpectedEOF();
    if (s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      if (atEnd()) return unexpectedEOF();
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      // Members are appended without a search for an equal key, which keeps duplicates in order
      // for the decoder. The reference stays valid while the value is parsed, because nested calls
      // grow only the child's own vectors.
      auto& member = n.members.emplace_back();
      if (!string(member.first)) return false;
      skipSpace();
      if (atEnd()) return unexpectedEOF();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      if (!value(member.second, depth)) return false;
      skipSpace();
      if (atEnd()) return unexpectedEOF();
      if (s_[pos_] == '}') return ++pos_, true;
      if (s_[pos_] != ',') return invalid("after object key:value pair");
      // After a comma the loop insists on another key, so {"a":1,} fails on the closing brace.
      ++pos_;
      skipSpace();
    }
  }

  bool array(Node& n, std::size_t depth) {
    if (depth > kMaxDepth) return error("exceeded max depth");
    n.kind = Node::Kind::array;
    ++pos_;
    // Tried first, so the steps below see only empty arrays, arrays with some element that is not
    // a number, and malformed ones.
    if (packedNumbers(n)) return true;
    skipSpace();
    if (atEnd()) return unexpectedEOF();
    if (s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      if (!value(n.items.emplace_back(), depth)) return false;
      skipSpace();
      if (atEnd()) return unexpectedEOF();
      if (s_[pos_] == ']') return ++pos_, true;
      if (s_[pos_] != ',') return invalid("after array element");
      ++pos_;
      skipSpace();
    }
  }

  // An array of numbers only, from just after its "[": kept as one view with a count. Anything
  // else (another kind of element, a syntax error) leaves pos_ where it was, for the general path
  // to read and report.
  bool packedNumbers(Node& n) {
    const std::size_t start = pos_;
    skipSpace();
    std::size_t count = 0;
    // An empty array never enters this loop and goes to the general path, so a packed array has at
    // least one number.
    while (!atEnd() && (s_[pos_] == '-' || isDigit(s_[pos_]))) {
      std::string_view ignored;
      if (!number(ignored)) break;
      ++count;
      skipSpace();
      if (atEnd()) break;
      if (s_[pos_] == ']') {
        n.packed = true;
        n.packedCount = count;
        // For "[1, 2]" this is the view "1, 2" with a count of 2. The count must match what
        // forEachPackedNumber() finds in the view, since decoding sizes its vector by it.
        n.literal = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') break;
      ++pos_;
      skipSpace();
    }
    // The general path reads the array again from here, so the numbers seen so far are parsed
    // twice and a message left by number() must be dropped. In "[1,]" it is that second pass that
    // reports the bracket after the comma.
    pos_ = start;
    error_.clear();
    return false;
  }

  bool literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (atEnd()) return unexpectedEOF();
      // pos_ moves in step with k, so the message shows the first byte that differs: "nux"
      // complains about 'x' and expects 'l'.
      if (s_[pos_] != word[k]) {
        return invalid("in literal " + std::string(word) + " (expecting " +
                       quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks only the form of the number and returns a view of it; nothing is converted, so 1e999
  // passes here. The caller guarantees that pos_ is on a minus sign or a digit.
  bool number(std::string_view& out) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return unexpectedEOF();
      if (!isDigit(s_[pos_])) return invalid("in numeric literal");
    }
    // A leading zero ends the integer part. In "[01]" the number is "0", and the array then
    // refuses the '1' that follows it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return unexpectedEOF();
      if (!isDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return unexpectedEOF();
      if (!isDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    out = s_.substr(start, pos_ - start);
    return true;
  }

  // Reads exactly four hex digits, shifting each into the low four bits: "00e9" gives 0xE9. On
  // success pos_ is just past the last digit.
  bool hex4(char32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (atEnd()) return unexpectedEOF();
      const char c = s_[pos_];
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return invalid("in \\u hexadecimal character escape");
      cp = cp << 4 | static_cast<char32_t>(v);
    }
    return true;
  }

  // A string literal at pos_ (on its opening quote); escapes resolved, invalid UTF-8 and lone
  // surrogates replaced by U+FFFD.
  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      // Copy the plain run in one go.
      const std::size_t runStart = pos_;
      // Stops at whatever needs a decision: the closing quote, a backslash, a control character or
      // a byte outside ASCII.
      while (!atEnd()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(runStart, pos_ - runStart));
      if (atEnd()) return unexpectedEOF();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return invalid("in string literal");
      if (c >= 0x80) {
        const std::size_t start = pos_;
        // decodeUtf8 advances pos_ past what it decoded. A replacement character that took one
        // byte marks an invalid byte, whereas U+FFFD written in the text takes three and is copied
        // like other valid sequences.
        const char32_t cp = decodeUtf8(s_, pos_);
        if (cp == kReplacementChar && pos_ - start == 1) {
          appendUtf8(out, kReplacementChar);
        } else {
          out.append(s_.substr(start, pos_ - start));
        }
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (atEnd()) return unexpectedEOF();
      const char e = s_[pos_];
      // Here continue resumes the outer loop, so only the 'u' case gets past this switch.
      switch (e) {
        case '"': case '\\': case '/': out += e; ++pos_; continue;
        case 'b': out += '\b'; ++pos_; continue;
        case 'f': out += '\f'; ++pos_; continue;
        case 'n': out += '\n'; ++pos_; continue;
        case 'r': out += '\r'; ++pos_; continue;
        case 't': out += '\t'; ++pos_; continue;
        case 'u': break;
        default: return invalid("in string escape code");
      }
      ++pos_;
      char32_t cp;
      if (!hex4(cp)) return false;
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate combines only with an immediately following low-surrogate escape.
        if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
          const std::size_t save = pos_;
          pos_ += 2;
          char32_t low;
          if (!hex4(low)) return false;
          if (low >= 0xDC00 && low < 0xE000) {
            appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            continue;
          }
          pos_ = save;  // the second escape stands on its own
        }
        cp = kReplacementChar;
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = kReplacementChar;
      }
      appendUtf8(out, cp);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// The parser is a temporary, but the number views in the tree point into text and not into the
// parser.
Result<Node> parseFirst(std::string_view text) { return Parser(text).first(); }

}  // namespace kv::json
