#pragma once
// A dynamic statement's text and its parameters, built together so that no placeholder number is
// written by hand. The text names each parameter by a slot ("$vector", "$limit": a '$' and lower
// case letters or '_'); bind() gives a slot the next placeholder number, and append() writes that
// number wherever the text names it. The numbers follow the order of the binds: moving a bind
// moves its number everywhere the slot is used. Text that numbers its own placeholders (a
// compiled filter condition) starts at next() and hands its values over with bindNumbered().
//
// A slot that was never bound stays in the text as written, which the server refuses as a syntax
// error: never a wrong value. Placeholders written as numbers ("$1") pass through unchanged.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/param.hpp"
#include "pg/statement.hpp"

namespace kv::pg {

class StatementBuilder {
 public:
  // Binds the slot to the next placeholder; a slot is bound once.
  StatementBuilder& bind(std::string_view slot, Param value);
  // Appends the text with each bound slot replaced by its placeholder.
  StatementBuilder& append(std::string_view text);

  // The number the next parameter gets.
  int next() const { return static_cast<int>(params_.size()) + 1; }
  // Takes parameters that text appended with append() already numbers from next() on.
  void bindNumbered(std::vector<Param> values);

  const std::string& text() const { return text_; }
  // The statement, owning its text, and the parameters in placeholder order; the builder is left
  // empty.
  std::pair<Statement, std::vector<Param>> take() { return {Statement::owned(std::move(text_)), std::move(params_)}; }

 private:
  std::string text_;
  std::vector<Param> params_;
  std::vector<std::pair<std::string, int>> slots_;  // a few per statement: a list beats a map
};

}  // namespace kv::pg
