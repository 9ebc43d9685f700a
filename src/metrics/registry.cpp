/*
 * Keeps the metric families and writes them out as Prometheus text. The public makers share one
 * lookup that finds or creates a series under the lock, and they return a reference to its metric,
 * which callers then count on without the lock. Rendering takes the same lock, so no series is
 * added while it walks the families, though the counts may still move on as it reads them.
 */
#include "metrics/registry.hpp"

#include <cassert>
#include <charconv>

namespace kv::metrics {

namespace {

// Gives the shortest digits that read back as the same value, whatever the locale; a text that
// does not fit the buffer becomes NaN.
std::string number(double v, std::chars_format format = std::chars_format::general) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Label values stand between double quotes and need theirs escaped; help text does not, so it
// passes false and keeps them as they are.
std::string escaped(std::string_view s, bool quote) {
  std::string out;
  for (const char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
  return out;
}

// {a="x",b="y"} with an extra label (the histogram's le) last; nothing when there are none.
std::string labelText(const Labels& labels, std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return {};
  std::string out = "{";
  for (const auto& [k, v] : labels) {
    // Anything longer than the opening brace means a label is already written.
    if (out.size() > 1) out += ',';
    out.append(k).append("=\"").append(escaped(v, true)) += '"';
  }
  if (!extraName.empty()) {
    if (out.size() > 1) out += ',';
    out.append(extraName).append("=\"").append(extraValue) += '"';
  }
  out += '}';
  return out;
}

}  // namespace

// Labels are compared as a list, so the same pairs in another order make a second series. The help
// text counts only when the family is new, and the bounds only when the series is; later ones are
// ignored.
Registry::Series& Registry::series(std::string_view name, std::string_view help, Type type, Labels labels,
                                   std::span<const double> bounds) {
  const std::lock_guard lock(mutex_);
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f.name == name) family = &f;
  }
  if (!family) family = &families_.emplace_back(Family{std::string(name), std::string(help), type, {}});
  assert(family->type == type && "one metric name, one type");
  for (auto& s : family->series) {
    if (s.labels == labels) return s;
  }
  // A deque leaves its elements in place when it grows at the end, so references handed out
  // earlier stay valid.
  auto& made = family->series.emplace_back(Series{std::move(labels), nullptr, nullptr, nullptr});
  switch (type) {
    case Type::counter: made.counter = std::make_unique<Counter>(); break;
    case Type::gauge: made.gauge = std::make_unique<Gauge>(); break;
    case Type::histogram: made.histogram = std::make_unique<Histogram>(bounds); break;
  }
  return made;
}

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels) {
  return *series(name, help, Type::counter, std::move(labels), {}).counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, Labels labels) {
  return *series(name, help, Type::gauge, std::move(labels), {}).gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, Labels labels,
                               std::span<const double> bounds) {
  return *series(name, help, Type::histogram, std::move(labels), bounds).histogram;
}

std::string Registry::render() const {
  const std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& f : families_) {
    // Indexed by the value of Type, so the names must keep the order of that enum.
    static constexpr const char* kTypeNames[] = {"counter", "gauge", "histogram"};
    out.append("# HELP ").append(f.name).append(" ").append(escaped(f.help, false)) += '\n';
    out.append("# TYPE ").append(f.name).append(" ").append(kTypeNames[static_cast<int>(f.type)]) += '\n';
    for (const auto& s : f.series) {
      if (s.counter || s.gauge) {
        const auto value = s.counter ? s.counter->value() : s.gauge->value();
        out.append(f.name).append(labelText(s.labels)).append(" ").append(std::to_string(value)) += '\n';
        continue;
      }
      // Buckets, sum and count come from one snapshot, so _count equals the +Inf bucket even while
      // other threads observe.
      const auto snap = s.histogram->snapshot();
      // There is one more cumulative entry than there are bounds; that last one is labelled +Inf.
      for (std::size_t b = 0; b < snap.cumulative.size(); ++b) {
        // Bounds in plain decimals ("0.0005", not "5e-04"), as people write them in queries.
        const std::string le = b < snap.bounds.size() ? number(snap.bounds[b], std::chars_format::fixed) : "+Inf";
        out.append(f.name).append("_bucket").append(labelText(s.labels, "le", le)).append(" ")
            .append(std::to_string(snap.cumulative[b])) += '\n';
      }
      out.append(f.name).append("_sum").append(labelText(s.labels)).append(" ").append(number(snap.sumSeconds)) += '\n';
      out.append(f.name).append("_count").append(labelText(s.labels)).append(" ")
          .append(std::to_string(snap.cumulative.back())) += '\n';
    }
  }
  return out;
}

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace kv::metrics
