#pragma once
// A statement's text, whether a connection should prepare it once and reuse its plan, and its
// kind: whether it may run on a hot standby.
//
// The text is either a string literal, which lives as long as the program (the constructor takes
// only a literal: it is consteval, so text on the stack or the heap does not compile), or text
// built at run time that the statement owns (Statement::owned; copies share it). So a statement
// never outlives its text, whatever the operation that runs it awaits.
//
// Plain text is parsed and planned at every run (one unnamed statement). Statement::prepared is
// for the fixed statements that run on every request: each connection prepares one under a name
// of its own the first time it runs it and from then on only binds and executes it. Its
// parameters must keep their types from run to run. Not for a statement whose best plan depends
// on its parameter values (a generic plan may skip an index).
//
// Every statement is a write unless marked reading(): a read changes nothing, so a standby may
// answer it (db::Database routes by this kind; a pool alone ignores it).
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kv::pg {

enum class StatementKind { write, read };

class Statement {
 public:
  template <std::size_t N>
  consteval Statement(const char (&sql)[N]) : text_(sql, N - 1) {}  // implicit: a literal is the common case

  template <std::size_t N>
  static consteval Statement prepared(const char (&sql)[N]) {
    return Statement(std::string_view(sql, N - 1), true);
  }

  // Text built at run time, held by the statement and its copies.
  static Statement owned(std::string sql);

  constexpr Statement reading() const {
    Statement s = *this;
    s.kind = StatementKind::read;
    return s;
  }

  constexpr Statement(const Statement& other)
      : prepare(other.prepare), kind(other.kind), owned_(other.owned_), text_(other.text_) {
    if (owned_) share(owned_);
  }
  constexpr Statement(Statement&& other) noexcept
      : prepare(other.prepare), kind(other.kind), owned_(std::exchange(other.owned_, nullptr)), text_(other.text_) {}
  constexpr Statement& operator=(Statement other) noexcept {
    std::swap(prepare, other.prepare);
    std::swap(kind, other.kind);
    std::swap(owned_, other.owned_);
    std::swap(text_, other.text_);
    return *this;
  }
  constexpr ~Statement() {
    if (owned_) release(owned_);
  }

  constexpr std::string_view text() const { return text_; }

  bool prepare = false;
  StatementKind kind = StatementKind::write;

 private:
  struct Owned {
    std::atomic<long> copies{1};
    std::string text;
  };
  Statement(Owned* owned) : owned_(owned), text_(owned->text) {}
  // Only for a literal's text (prepared).
  constexpr Statement(std::string_view literal, bool prepared) : prepare(prepared), text_(literal) {}
  static void share(Owned* owned);
  static void release(Owned* owned);

  Owned* owned_ = nullptr;
  std::string_view text_;
};

}  // namespace kv::pg
