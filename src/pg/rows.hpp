#pragma once
// The rows of a statement's result, complete in memory once the statement has ended. Columns are
// read by position, in text format; every getter fails as a value (a NULL where a value is
// required, text that is not of the asked type, a position past the last column), so that callers
// can read row after row and stop at the first failure. Rows and Row share the result and may be
// kept, copied and read from any thread once the statement has returned.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "pg/timestamp.hpp"

namespace kv::pg {

using SharedResult = std::shared_ptr<const PGresult>;

class Row {
 public:
  Row() = default;  // a row of nothing: every getter fails
  Row(SharedResult result, int index) : result_(std::move(result)), index_(index) {}

  int columns() const;
  bool isNull(int column) const;

  Result<std::string> text(int column) const;  // NULL fails
  Result<std::optional<std::string>> optionalText(int column) const;
  Result<std::int64_t> int64(int column) const;  // any integer column, COUNT(*) too
  Result<double> float8(int column) const;        // "NaN", "Infinity" and "-Infinity" included
  Result<bool> boolean(int column) const;
  Result<std::vector<std::string>> textArray(int column) const;  // a NULL array or element fails
  Result<Timestamp> timestamptz(int column) const;
  Result<std::optional<Timestamp>> optionalTimestamptz(int column) const;
  // A jsonb (or json) column as the server wrote it; NULL gives the empty text.
  Result<std::string> json(int column) const;

 private:
  Result<const char*> value(int column, const char* asWhat) const;  // NULL fails
  const char* valueOrNull(int column) const;                        // no range check
  Result<void> checkColumn(int column) const;

  SharedResult result_;
  int index_ = 0;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(SharedResult result) : result_(std::move(result)) {}

  std::size_t size() const { return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0; }
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t i) const { return Row(result_, static_cast<int>(i)); }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  SharedResult result_;
};

}  // namespace kv::pg
