// The README's walk-through with curl, run as printed against the built service with the local
// embedder that scripts/run chooses when no provider is configured. Only the first line, which
// sets ADMIN and BASE, takes this test's values. Every request must succeed.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "service_process.hpp"
#include "test_database.hpp"

namespace kv::test {
namespace {

constexpr const char* kAdminKey = "walkthrough-admin-key";

// The shell block under the README's "## A walk-through with curl", or "" when there is none.
std::string walkthroughBlock() {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  const std::string text = readme.str();
  const auto heading = text.find("\n## A walk-through with curl\n");
  if (heading == std::string::npos) return "";
  const auto open = text.find("```sh\n", heading);
  if (open == std::string::npos) return "";
  const auto start = open + 6;
  const auto close = text.find("\n```\n", start);
  return close == std::string::npos ? "" : text.substr(start, close - start + 1);
}

struct ScriptRun {
  int status = -1;
  std::string output;  // standard output and error together
};

ScriptRun runBash(const std::string& script) {
  char path[] = "/tmp/kv-walkthrough-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path) << script;
  ScriptRun run;
  if (FILE* out = ::popen(("bash " + std::string(path) + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) run.output.append(buf, n);
    const int status = ::pclose(out);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  return run;
}

TEST(ReadmeWalkthrough, RunsAsPrinted) {
  const std::string block = walkthroughBlock();
  ASSERT_FALSE(block.empty()) << "README.md has no shell block under \"## A walk-through with curl\"";
  const auto firstLineEnd = block.find('\n');
  const std::string firstLine = block.substr(0, firstLineEnd);
  ASSERT_TRUE(firstLine.starts_with("ADMIN=") && firstLine.find("; BASE=") != std::string::npos)
      << "the walk-through must start with the line ADMIN=...; BASE=..., not: " << firstLine;

  TestDatabase db(1024);
  ServiceProcess service(
      Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()}, {"EMBEDDING_PROVIDER", "local"}});
  ASSERT_TRUE(service.waitReady()) << service.log();

  const std::string script =
      "set -euo pipefail\n"
      "# An answer other than 2xx ends the run, its body shown; each answer on a line of its own.\n"
      "curl() { command curl --fail-with-body \"$@\"; echo; }\n"
      "ADMIN=" + std::string(kAdminKey) + "; BASE=http://127.0.0.1:" + std::to_string(service.port()) +
      "\n" + block.substr(firstLineEnd + 1);
  const ScriptRun run = runBash(script);
  ASSERT_EQ(run.status, 0) << "script:\n" << script << "\noutput:\n" << run.output << "\nservice log:\n"
                           << service.log();

  // The search found the stored document, the filter left out the chunk without metadata, and
  // the key was revoked at the end.
  EXPECT_NE(run.output.find(R"("content":"Invoices are sent on the first day of each month.)"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("short text"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(R"("status":"revoked")"), std::string::npos) << run.output;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kb_doc_chunks WHERE collection = 'notes'"), "2");
  // The lifecycle part: the batch, the document and their removal, the last row by the operator.
  EXPECT_NE(run.output.find(R"("content":"Press the red button to start.")"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(R"("next_cursor":null)"), std::string::npos) << run.output;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kb_doc_chunks WHERE collection = 'manuals'"), "0");
}

}  // namespace
}  // namespace kv::test
