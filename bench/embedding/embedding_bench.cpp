// Round trips of the llama.cpp client against the stub embedding server on loopback, one call at
// a time and 32 at once, on one event-loop thread: calls per second, side by side on kept
// connections (kept/1) and on a fresh connection per call (kept/0: a stub that closes every
// connection after its answer, as the client before connection reuse did). The stubs are started
// here; they are found beside the build tree's tests, or at KV_STUB_BINARY.
//
//   build/bench/embedding_bench
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "embedding/llamacpp.hpp"

extern char** environ;

namespace {

constexpr std::int64_t kDim = 1024;

// The stub as a child process for the whole run.
class Stub {
 public:
  explicit Stub(bool keepAlive) {
    const char* configured = std::getenv("KV_STUB_BINARY");
    const std::string binary =
        configured ? configured
                   : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." /
                      "tests" / "support" / "stub-embedding-server")
                         .string();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string dim = std::to_string(kDim);
    const char* argv[] = {binary.c_str(), "--port", "0", "--dim", dim.c_str(), keepAlive ? nullptr : "--no-keep-alive",
                          nullptr};
    const int rc =
        posix_spawn(&pid_, binary.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
    FILE* in = ::fdopen(out[0], "r");
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, in) != nullptr;
    std::fclose(in);
    const std::string text = read ? line : "";
    const auto colon = text.rfind(':');
    if (!text.starts_with("listening ") || colon == std::string::npos)
      throw std::runtime_error("stub did not start");
    url_ = "http://127.0.0.1:" + text.substr(colon + 1, text.find('\n') - colon - 1);
  }
  ~Stub() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

boost::asio::awaitable<void> oneCall(int& failures, int& done) {
  // Settings read for each call, as each request reads them.
  auto settings = kv::embedding::readSettings();
  settings.dim = kDim;
  const kv::embedding::LlamaCppEmbedder embedder(settings);
  auto r = co_await embedder.embed("a short passage of text to embed", kv::embedding::TextRole::document);
  if (!r) ++failures;
  ++done;
}

void LlamaCppRoundTrip(benchmark::State& state) {
  static const Stub keeping(true), closing(false);
  const auto concurrency = state.range(0);
  ::setenv("LLAMA_CPP_URL", (state.range(1) ? keeping : closing).url().c_str(), 1);
  boost::asio::io_context ioc(1);
  int failures = 0;
  for (auto _ : state) {
    // Until the calls are done, not until run() returns: kept connections keep a timer pending.
    int done = 0;
    ioc.restart();
    for (std::int64_t i = 0; i < concurrency; ++i) {
      boost::asio::co_spawn(ioc, oneCall(failures, done), boost::asio::detached);
    }
    while (done < concurrency) ioc.run_one();
  }
  if (failures > 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations() * concurrency);
}
BENCHMARK(LlamaCppRoundTrip)
    ->ArgNames({"calls", "kept"})
    ->ArgsProduct({{1, 32}, {0, 1}})
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
