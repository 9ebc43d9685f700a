#pragma once
// A statement's text, whether a connection should prepare it once and reuse its plan, and its
// kind: whether it may run on a hot standby.
//
// Plain text converts implicitly and is parsed and planned at every run (one unnamed statement).
// Statement::prepared is for the fixed statements that run on every request: each connection
// prepares one under a name of its own the first time it runs it and from then on only binds
// and executes it. Its parameters must keep their types from run to run. Not for a statement
// whose best plan depends on its parameter values (a generic plan may skip an index).
//
// Every statement is a write unless marked reading(): a read changes nothing, so a standby may
// answer it (db::Database routes by this kind; a pool alone ignores it).
#include <concepts>
#include <string_view>

namespace kv::pg {

enum class StatementKind { write, read };

struct Statement {
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  constexpr Statement(const Text& sql) : text(sql) {}  // implicit: plain text is the common case

  static constexpr Statement prepared(std::string_view sql) {
    Statement s(sql);
    s.prepare = true;
    return s;
  }

  constexpr Statement reading() const {
    Statement s = *this;
    s.kind = StatementKind::read;
    return s;
  }

  std::string_view text;
  bool prepare = false;
  StatementKind kind = StatementKind::write;
};

}  // namespace kv::pg
