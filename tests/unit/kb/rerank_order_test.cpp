// The order a reranked search answers in: by logit, the first stage's order among equals, cut to
// top_k.
#include <gtest/gtest.h>

#include <vector>

#include "kb/rerank.hpp"

namespace kv::kb {
namespace {

TEST(RerankOrder, OrdersByLogitKeepingTheFirstStageAmongEquals) {
  struct Case {
    std::vector<float> logits;
    std::size_t topK;
    std::vector<std::size_t> order;
  } cases[] = {
      {{-1.0f, 3.0f, 0.5f}, 3, {1, 2, 0}},
      {{2.0f, 7.0f, 2.0f, 2.0f}, 4, {1, 0, 2, 3}},  // equals keep their first-stage order
      {{0.1f, 0.2f, 0.3f, 0.4f}, 2, {3, 2}},
      {{}, 5, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rerankOrder(c.logits, c.topK), c.order);
  }
}

TEST(RerankOrder, ScoreIsTheLogisticOfTheLogit) {
  EXPECT_DOUBLE_EQ(rerankScore(0.0f), 0.5);
  EXPECT_NEAR(rerankScore(8.607138f), 0.99981724, 1e-8);
  EXPECT_NEAR(rerankScore(-4.320078f), 0.01312, 1e-5);
}

}  // namespace
}  // namespace kv::kb
