#pragma once
// What a test of the whole service starts from: a fresh database with the chunk table for
// 3-dimensional vectors, the stub embedding server answering vectors of that length, and the
// service's environment that joins them. The fixture starts no service: each suite starts the
// kind it watches with the settings it tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service_process.hpp"
#include "stub_process.hpp"
#include "test_database.hpp"

namespace kv::test {

class ServiceFixture : public ::testing::Test {
 protected:
  static constexpr int kDim = 3;

  void SetUp() override {
    db = std::make_unique<TestDatabase>(kDim);
    StubEmbeddingServer::Options options;
    options.dim = kDim;
    stub = std::make_unique<StubEmbeddingServer>(options);
  }

  // The settings of `database` (DATABASE_URL and what goes with it) with the administrator key,
  // EMBEDDING_DIM and the stub as the llama.cpp server; a setting given in `database` is kept.
  Env serviceEnv(const std::string& adminKey, Env database) const {
    database.insert({{"ADMIN_API_KEY", adminKey}, {"EMBEDDING_DIM", std::to_string(kDim)}, {"LLAMA_CPP_URL", stub->baseURL()}});
    return database;
  }

  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<StubEmbeddingServer> stub;
};

}  // namespace kv::test
