/*
 * Fills in the vectors that rows lack, then checks the length of every row's vector. A small group
 * of coroutines shares one cursor over the rows and one failure slot, without a lock, so the
 * executor must never run two of them at once. The length check starts only after all workers have
 * ended without a failure.
 */
#include "kb/embed_all.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kb/chunk_rules.hpp"
#include "kb/embedding_failure.hpp"

namespace kv::kb {

namespace {

namespace asio = boost::asio;

// What the workers share; they all run on the caller's executor, one at a time.
struct Work {
  const embedding::Embedder& embedder;
  std::vector<BatchRow>& rows;
  // Only moves forward: each row before it had a vector or was claimed by a worker.
  std::size_t next = 0;
  std::optional<VectorFailure> failure;
};

// Takes the next row without a vector until none is left or a call has failed.
asio::awaitable<void> worker(Work& work) {
  while (!work.failure) {
    while (work.next < work.rows.size() && !work.rows[work.next].vector.empty()) ++work.next;
    if (work.next == work.rows.size()) co_return;
    // No suspension lies between the scan and this claim, so two workers cannot take the same row.
    const std::size_t i = work.next++;
    auto vector = co_await work.embedder.embed(work.rows[i].content, embedding::TextRole::document);
    if (!vector) {
      // Calls already in flight may still fail after the first failure; the lowest row wins. If
      // row 5 fails and then row 2, row 2 is reported.
      if (!work.failure || i < work.failure->index) {
        const auto answer = embeddingFailure(vector.error());
        work.failure = VectorFailure{i, answer.status, answer.code, vector.error().message};
      }
      co_return;
    }
    work.rows[i].vector = std::move(*vector);
  }
}

asio::awaitable<expected<void, VectorFailure>> embedMissing(const embedding::Embedder& embedder, std::vector<BatchRow>& rows) {
  const auto missing =
      static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.vector.empty(); }));
  if (missing == 0) co_return expected<void, VectorFailure>();
  // Lives in this coroutine's frame, which the workers refer to, so they must all end before it
  // returns.
  Work work{embedder, rows, 0, std::nullopt};
  const auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, worker(work), asio::deferred));
  std::vector<Operation> workers;
  // Three missing rows start 3 workers, twenty start 8.
  for (std::size_t i = 0; i < std::min(missing, kEmbedConcurrency); ++i) {
    workers.push_back(asio::co_spawn(executor, worker(work), asio::deferred));
  }
  // The deferred workers start here. Waiting for all lets calls in flight finish after another has
  // failed.
  auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(workers))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : exceptions) {
    if (e) std::rethrow_exception(e);
  }
  if (work.failure) co_return unexpected<VectorFailure>(std::move(*work.failure));
  co_return expected<void, VectorFailure>();
}

}  // namespace

asio::awaitable<expected<void, VectorFailure>> completeVectors(const embedding::Embedder& embedder,
                                                               std::vector<BatchRow>& rows, std::int64_t dim) {
  auto embedded = co_await embedMissing(embedder, rows);
  if (!embedded) co_return embedded;
  // Covers vectors the caller supplied too, not just those computed above.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto length = checkVectorLength(rows[i].vector, dim);
    if (!length) co_return unexpected<VectorFailure>(VectorFailure{i, 400, "invalid_request", length.error().message});
  }
  co_return expected<void, VectorFailure>();
}

}  // namespace kv::kb
