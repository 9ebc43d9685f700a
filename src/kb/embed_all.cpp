#include "kb/embed_all.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace kv::kb {

namespace {

namespace asio = boost::asio;

// What the workers share; they all run on the caller's executor, one at a time.
struct Work {
  const embedding::Embedder& embedder;
  const std::vector<std::string>& texts;
  std::vector<std::vector<double>>& vectors;
  std::size_t next = 0;
  std::optional<EmbedFailure> failure;
};

// Takes the next text without a vector until none is left or a call has failed.
asio::awaitable<void> worker(Work& work) {
  while (!work.failure) {
    while (work.next < work.texts.size() && !work.vectors[work.next].empty()) ++work.next;
    if (work.next == work.texts.size()) co_return;
    const std::size_t i = work.next++;
    auto vector = co_await work.embedder.embed(work.texts[i]);
    if (!vector) {
      if (!work.failure || i < work.failure->index) work.failure = EmbedFailure{i, vector.error().message};
      co_return;
    }
    work.vectors[i] = std::move(*vector);
  }
}

}  // namespace

asio::awaitable<expected<void, EmbedFailure>> embedMissing(const embedding::Embedder& embedder,
                                                           const std::vector<std::string>& texts,
                                                           std::vector<std::vector<double>>& vectors) {
  const auto missing =
      static_cast<std::size_t>(std::count_if(vectors.begin(), vectors.end(), [](const auto& v) { return v.empty(); }));
  if (missing == 0) co_return expected<void, EmbedFailure>();
  Work work{embedder, texts, vectors, 0, std::nullopt};
  const auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, worker(work), asio::deferred));
  std::vector<Operation> workers;
  for (std::size_t i = 0; i < std::min(missing, kEmbedConcurrency); ++i) {
    workers.push_back(asio::co_spawn(executor, worker(work), asio::deferred));
  }
  auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(workers))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : exceptions) {
    if (e) std::rethrow_exception(e);
  }
  if (work.failure) co_return unexpected<EmbedFailure>(std::move(*work.failure));
  co_return expected<void, EmbedFailure>();
}

}  // namespace kv::kb
