#pragma once
// A suite of the embedding tests with one stub server of its own: started before the first test,
// stopped after the last, and cleared before each test, so that every test begins with a stub
// that answers vectors and has seen nothing. The behaviours below are what the tests ask of it,
// and the check of what a call gave.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "embedding/embedder.hpp"
#include "stub_process.hpp"

namespace kv::test {

class StubSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new StubEmbeddingServer(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override { stub_->reset(); }

  static inline StubEmbeddingServer* stub_ = nullptr;
};

// Answers with the status and this body in place of the vector (none: no body at all).
inline StubBehaviour answering(std::int64_t status, std::optional<std::string> body) {
  StubBehaviour b;
  b.status = status;
  b.body = std::move(body);
  return b;
}

// Behaves as the mode says (StubBehaviour::mode) from the fromCall-th call on.
inline StubBehaviour inMode(std::string mode, std::int64_t fromCall = 1) {
  StubBehaviour b;
  b.mode = std::move(mode);
  b.fromCall = fromCall;
  return b;
}

// A call's outcome against what was wanted: the vector when there is one, else the failure's text.
inline void expectVectorOrFailure(const Result<embedding::Vector>& r, const std::optional<embedding::Vector>& want,
                                  const std::string& failure) {
  if (want) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, *want);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, failure);
  }
}

}  // namespace kv::test
