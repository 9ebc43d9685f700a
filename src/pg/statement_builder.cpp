/*
 * Rewrites slot names in statement text into placeholder numbers; a slot must be bound before the
 * text naming it is appended.
 */
#include "pg/statement_builder.hpp"

#include <algorithm>

namespace kv::pg {

namespace {

bool isSlotChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

StatementBuilder& StatementBuilder::bind(std::string_view slot, Param value) {
  // next() is read before the push: the first bind gets 1, the second 2.
  slots_.emplace_back(std::string(slot), next());
  params_.push_back(std::move(value));
  return *this;
}

void StatementBuilder::bindNumbered(std::vector<Param> values) {
  for (auto& value : values) params_.push_back(std::move(value));
}

StatementBuilder& StatementBuilder::append(std::string_view text) {
  text_.reserve(text_.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      text_.append(text.substr(i));
      break;
    }
    // Copies up to and including the '$', so only the name after it is replaced: with limit bound
    // to 2, "LIMIT $limit" becomes "LIMIT $2".
    text_.append(text.substr(i, dollar + 1 - i));
    std::size_t end = dollar + 1;
    while (end < text.size() && isSlotChar(text[end])) ++end;
    const std::string_view slot = text.substr(dollar + 1, end - dollar - 1);
    const auto bound = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first == slot; });
    if (bound != slots_.end()) {
      text_ += std::to_string(bound->second);
    } else {
      // For "$1" the slot is empty, and the digit is copied with the text that follows.
      text_.append(slot);
    }
    i = end;
  }
  return *this;
}

}  // namespace kv::pg
