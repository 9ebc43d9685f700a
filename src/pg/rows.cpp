/*
 * Converts the text-format fields of a PGresult into C++ values. Most getters go through value(),
 * which checks the column and then refuses NULL, before parsing the text; the optional ones check
 * the column themselves and turn NULL into an empty optional. Failures come back as errors that
 * name the column.
 */
#include "pg/rows.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "pg/text_array.hpp"

namespace kv::pg {

namespace {

std::string columnText(int column) { return "column " + std::to_string(column); }

}  // namespace

// PQnfields gives 0 for a null result, so on a default-constructed Row checkColumn refuses each
// position before a field is read.
int Row::columns() const { return PQnfields(result_.get()); }

Result<void> Row::checkColumn(int column) const {
  if (column < 0 || column >= columns()) {
    return fail(columnText(column) + " out of range (" + std::to_string(columns()) + " columns)");
  }
  return {};
}

// Callers check the column first. PQgetvalue returns an empty string for NULL, so only PQgetisnull
// tells the two apart. The pointer belongs to the result and lives as long as it does.
const char* Row::valueOrNull(int column) const {
  return PQgetisnull(result_.get(), index_, column) ? nullptr : PQgetvalue(result_.get(), index_, column);
}

Result<const char*> Row::value(int column, const char* asWhat) const {
  if (auto ok = checkColumn(column); !ok) return fail(ok.error());
  const char* v = valueOrNull(column);
  if (v == nullptr) return fail(columnText(column) + ": cannot read NULL as " + asWhat);
  return v;
}

// A column out of range gives false, so false alone does not prove that there is a value to read.
bool Row::isNull(int column) const { return checkColumn(column) && valueOrNull(column) == nullptr; }

Result<std::string> Row::text(int column) const {
  auto v = value(column, "text");
  if (!v) return fail(v.error());
  // The length comes from libpq, which saves a scan for the terminating zero.
  return std::string(*v, PQgetlength(result_.get(), index_, column));
}

Result<std::optional<std::string>> Row::optionalText(int column) const {
  if (auto ok = checkColumn(column); !ok) return fail(ok.error());
  const char* v = valueOrNull(column);
  if (v == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(std::string(v, PQgetlength(result_.get(), index_, column)));
}

Result<std::int64_t> Row::int64(int column) const {
  auto v = value(column, "int64");
  if (!v) return fail(v.error());
  const char* end = *v + std::strlen(*v);
  std::int64_t n = 0;
  const auto r = std::from_chars(*v, end, n);
  // The whole text must be consumed: "12" reads as 12, while "12x", "1.5", an empty text and a
  // number beyond 64 bits all fail.
  if (r.ec != std::errc() || r.ptr != end) return fail(columnText(column) + ": cannot read \"" + *v + "\" as int64");
  return n;
}

Result<double> Row::float8(int column) const {
  auto v = value(column, "float8");
  if (!v) return fail(v.error());
  const std::string_view s = *v;
  // PostgreSQL's spellings of the special values are matched exactly, before the general number
  // parser.
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return fail(columnText(column) + ": cannot read \"" + std::string(s) + "\" as float8");
  }
  return d;
}

Result<bool> Row::boolean(int column) const {
  auto v = value(column, "bool");
  if (!v) return fail(v.error());
  const std::string_view s = *v;
  // The server writes booleans in text format as "t" and "f"; other spellings, "true" included,
  // are refused.
  if (s == "t") return true;
  if (s == "f") return false;
  return fail(columnText(column) + ": cannot read \"" + std::string(s) + "\" as bool");
}

Result<std::vector<std::string>> Row::textArray(int column) const {
  auto v = value(column, "text array");
  if (!v) return fail(v.error());
  auto parsed = parseTextArray(*v);
  if (!parsed) return fail(columnText(column) + ": " + parsed.error().message);
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (auto& e : *parsed) {
    // One NULL element fails the whole array, so a caller never gets a shortened or partly filled
    // list.
    if (!e) return fail(columnText(column) + ": cannot read a NULL array element as text");
    out.push_back(std::move(*e));
  }
  return out;
}

Result<Timestamp> Row::timestamptz(int column) const {
  auto v = value(column, "timestamptz");
  if (!v) return fail(v.error());
  auto t = parseTimestamp(*v);
  if (!t) return fail(columnText(column) + ": " + t.error().message);
  return *t;
}

Result<std::optional<Timestamp>> Row::optionalTimestamptz(int column) const {
  if (auto ok = checkColumn(column); !ok) return fail(ok.error());
  // NULL has to be caught here, because timestamptz() reports it as an error.
  if (valueOrNull(column) == nullptr) return std::optional<Timestamp>();
  auto t = timestamptz(column);
  if (!t) return fail(t.error());
  return std::optional<Timestamp>(*t);
}

Result<std::string> Row::json(int column) const {
  auto v = optionalText(column);
  if (!v) return fail(v.error());
  // Empty text is not valid JSON, so a caller can still tell NULL from a stored value, such as the
  // JSON null, which arrives as "null".
  return v->value_or(std::string());
}

}  // namespace kv::pg
