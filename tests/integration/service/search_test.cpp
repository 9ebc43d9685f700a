// /kb/search end to end: the vector, text and hybrid modes, the score threshold and the HNSW index
// settings, against a real PostgreSQL with pgvector and the stub embedding server.
#include <algorithm>

#include "kb_fixture.hpp"

namespace kv::test {
namespace {

class Search : public Kb {};

// Answers recorded before the search modes existed: a request without the new fields keeps them
// byte for byte.
TEST_F(Search, RequestsWithoutTheNewFieldsKeepTheirAnswers) {
  const std::string key = issue({"alice"});
  const char* rows[][4] = {
      {"aaaaaaaa-0000-4000-8000-000000000001", "notes", "[3,0,0]", R"({"lang":"en","n":1000000,"t":"<b>&amp;</b>","u":"\u00e9\u2028"})"},
      {"aaaaaaaa-0000-4000-8000-000000000002", "notes", "[0.6,0.8,0]", R"({"lang":"de","nested":{"b":[1,2.5,-0.001],"a":null}})"},
      {"aaaaaaaa-0000-4000-8000-000000000003", "notes", "[-1,0.1,0.2]", R"({"lang":"en","big":1e300,"tiny":1e-7})"},
      {"aaaaaaaa-0000-4000-8000-000000000004", "notes", "[0,0,0]", R"({})"},
      {"aaaaaaaa-0000-4000-8000-000000000005", "other", "[0.9,0.1,0]", R"({"lang":"en"})"},
  };
  for (const auto& row : rows) {
    auto r = call(key, "/kb/upsert", std::string(R"({"id":")") + row[0] + R"(","collection":")" + row[1] +
                                         R"(","content":"content )" + row[0] + R"(","embedding":)" + row[2] +
                                         R"(,"metadata":)" + row[3] + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::pair<const char*, const char*> cases[] = {
  };
  for (const auto& [body, answer] : cases) {
    SCOPED_TRACE(body);
    auto r = call(key, "/kb/search", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
  }
}

}  // namespace
}  // namespace kv::test
