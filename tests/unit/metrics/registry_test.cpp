// The registry's text form, and counting from many threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/registry.hpp"

namespace kv::metrics {
namespace {

using namespace std::chrono_literals;

// Families come out in the order they were first registered, not by name: kv_things_total stays
// ahead of kv_open. Label values escape quote, backslash and newline. The help text here shows the
// newline escaped too, which keeps each HELP entry on one line.
TEST(Registry, RendersFamiliesInOrderWithEscapedLabels) {
  Registry r;
  r.counter("kv_things_total", "Things done.", {{"kind", "a\"b\\c\nd"}}).add(3);
  r.counter("kv_things_total", "Things done.", {{"kind", "plain"}}).add();
  r.gauge("kv_open", "Open things,\nnow.").add(2);
  const double bounds[] = {0.001, 0.25};
  // Buckets are cumulative: 500us and 1ms both count under 0.001, nothing more is added up to
  // 0.25, and 2s appears only in +Inf, giving 2, 2, 3. The sum is in seconds: 0.0005 + 0.001 + 2 =
  // 2.0015.
  auto& h = r.histogram("kv_wait_seconds", "Waits.", {{"pool", "main"}}, bounds);
  h.observe(500us);
  h.observe(1ms);  // on the bound: the bound's bucket
  h.observe(2s);
  EXPECT_EQ(r.render(),
            "# HELP kv_things_total Things done.\n"
            "# TYPE kv_things_total counter\n"
            "kv_things_total{kind=\"a\\\"b\\\\c\\nd\"} 3\n"
            "kv_things_total{kind=\"plain\"} 1\n"
            "# HELP kv_open Open things,\\nnow.\n"
            "# TYPE kv_open gauge\n"
            "kv_open 2\n"
            "# HELP kv_wait_seconds Waits.\n"
            "# TYPE kv_wait_seconds histogram\n"
            "kv_wait_seconds_bucket{pool=\"main\",le=\"0.001\"} 2\n"
            "kv_wait_seconds_bucket{pool=\"main\",le=\"0.25\"} 2\n"
            "kv_wait_seconds_bucket{pool=\"main\",le=\"+Inf\"} 3\n"
            "kv_wait_seconds_sum{pool=\"main\"} 2.0015\n"
            "kv_wait_seconds_count{pool=\"main\"} 3\n");
}

TEST(Registry, SameNameAndLabelsGiveTheSameSeries) {
  Registry r;
  // Addresses are compared, not values, so a repeated registration must return the existing
  // counter. Callers can then look a series up again without splitting its count.
  EXPECT_EQ(&r.counter("kv_a_total", "A.", {{"x", "1"}}), &r.counter("kv_a_total", "A.", {{"x", "1"}}));
  EXPECT_NE(&r.counter("kv_a_total", "A.", {{"x", "1"}}), &r.counter("kv_a_total", "A.", {{"x", "2"}}));
}

TEST(Registry, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& counter = r.counter("kv_n_total", "N.");
  auto& gauge = r.gauge("kv_g", "G.");
  auto& histogram = r.histogram("kv_h_seconds", "H.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {  // more threads than shards
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter.add();
        // Each pass nets +1, so the gauge ends at 40 * 10000 = 400000 only if no add or sub is
        // lost.
        gauge.add(2);
        gauge.sub(1);
        histogram.observe(1ms);
      }
    });
  }
  // Joining first means every update is finished before the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), 400000);
  EXPECT_EQ(gauge.value(), 400000);
  const auto snap = histogram.snapshot();
  EXPECT_EQ(snap.cumulative.back(), 400000);
  EXPECT_DOUBLE_EQ(snap.sumSeconds, 400.0);
}

}  // namespace
}  // namespace kv::metrics
