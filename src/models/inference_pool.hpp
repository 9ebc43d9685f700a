#pragma once
// The threads that run the in-process models, never the event loops. Texts wait in one bounded
// queue; a free thread takes the oldest, then gathers more texts for the same model until the
// batch is full or its wait (about 2 ms) is over, and runs them as one batch; while other threads
// are idle it takes only its share and does not wait. A set of passages to score against a query
// (a search's reranking) is queued as one and counts as its passages; the thread that takes it
// scores it as a batch of its own, in parts shared with the threads that are idle then. A full
// queue refuses at once (ErrorKind::busy) rather than growing; a text whose caller withdrew it
// leaves the queue at once and is never computed. BLAS runs single-threaded inside each thread:
// the threads are the parallelism.
//
// Thread-safe. Each submitted text's `done` is called exactly once, on a pool thread, unless the
// text was withdrawn first; then never.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "models/hub.hpp"
#include "models/model_registry.hpp"
#include "models/text_role.hpp"

namespace kv::models {

struct PoolOptions {
  std::size_t threads = 1;
  std::size_t queueLimit = 1024;  // texts waiting, not counting those being computed; a larger
                                  // set of passages is let into an empty queue
  std::size_t maxBatch = 32;
  std::chrono::microseconds batchWait{2000};
};

struct InferenceRequest {
  std::string model;
  HubSettings hub;
  TextRole role = TextRole::document;
  std::string text;  // the text to embed, or the query that the passages are scored against
  // When not empty, a cross-encoder scores each (text, passage) pair, and done gets one raw logit
  // per passage instead of a vector.
  std::vector<std::string> passages;
  std::function<void(Result<std::vector<float>>)> done;
};

// A submitted text, to withdraw it.
using Ticket = std::shared_ptr<std::atomic<bool>>;

class InferencePool {
 public:
  InferencePool(ModelRegistry& registry, PoolOptions options);
  ~InferencePool();  // stop()
  // Ends the threads after their current batch; the texts still waiting are dropped, their done
  // never called. Idempotent; submit() fails afterwards.
  void stop();
  InferencePool(const InferencePool&) = delete;
  InferencePool& operator=(const InferencePool&) = delete;

  // Queues the text, or fails with ErrorKind::busy when the queue is full.
  Result<Ticket> submit(InferenceRequest request);
  // Takes the text out of the queue if it still waits; a text already in a batch is computed but
  // its done is not called.
  void withdraw(const Ticket& ticket);

  const PoolOptions& options() const { return options_; }

 private:
  struct Waiting {
    InferenceRequest request;
    Ticket ticket;
    std::chrono::steady_clock::time_point queued;
    bool part = false;  // a part of a search's pairs, shared out already
  };
  void run();
  void runBatch(std::vector<Waiting>& batch, Workspace& work);
  struct Gathered;
  // Under the lock: leaves this thread the first part of the job's pairs and queues the others,
  // one per idle thread, all answering into one Gathered.
  void shareScoring(Waiting& job);
  void runScoring(Waiting& job, Workspace& work);
  void leaveQueue(const Waiting& w);  // under the lock

  ModelRegistry& registry_;
  const PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> queue_;
  std::size_t queuedTexts_ = 0;  // a set of passages counts as its passages
  bool stopping_ = false;
  std::size_t idle_ = 0;  // threads waiting for a text
  std::vector<std::thread> threads_;
};

}  // namespace kv::models
