/*
 * Runs embedding and scoring requests on a fixed set of threads fed by one queue. submit() appends
 * under mutex_, and run(), the loop of each pool thread, takes entries from the front. An entry
 * without passages is gathered into a batch for runBatch(); one with passages is split by
 * shareScoring(), and its parts go through runScoring() and meet again in a Gathered. mutex_
 * guards the queue, queuedTexts_, idle_ and stopping_, and is released while models load and run.
 * Tickets are atomics, so a thread in the middle of a batch can notice a withdrawal without the
 * lock.
 */
#include "models/inference_pool.hpp"

#include <cblas.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "metrics/registry.hpp"

namespace kv::models {

namespace {

struct PoolCounters {
  metrics::Counter& submitted;
  metrics::Counter& batches;
  metrics::Counter& texts;
  metrics::Counter& tokens;
  metrics::Counter& refused;
  metrics::Counter& withdrawn;
  metrics::Gauge& queued;
  metrics::Histogram& queueWait;
  metrics::Histogram& batchDuration;
  metrics::Counter& rerankedSearches;
  metrics::Counter& rerankedPairs;
};

// What a request counts for against queueLimit and in the gauge: an embedding has no passages and
// counts as 1, a search with 30 passages as 30. Adding and removing must use the same figure, or
// queuedTexts_ would drift.
std::size_t weight(const InferenceRequest& r) { return std::max<std::size_t>(1, r.passages.size()); }

const PoolCounters& counters() {
  // Static locals are initialised once even if several threads race to the first call; later calls
  // only return the bound references.
  static const metrics::Labels labels{{"provider", "builtin"}};
  auto& r = metrics::registry();
  static const PoolCounters c{
      r.counter("korvane_inference_submitted_total", "Texts queued for the in-process models, by provider.", labels),
      r.counter("korvane_inference_batches_total", "Batches the in-process models ran, by provider.", labels),
      r.counter("korvane_inference_texts_total", "Texts the in-process models embedded, by provider; over batches, the mean batch size.", labels),
      r.counter("korvane_inference_tokens_total", "Tokens the in-process models ran, by provider.", labels),
      r.counter("korvane_inference_refused_total", "Texts refused because the inference queue was full, by provider.", labels),
      r.counter("korvane_inference_withdrawn_total", "Texts taken out of the inference queue because their client went away, by provider.", labels),
      r.gauge("korvane_inference_queued_texts", "Texts waiting in the inference queue, by provider.", labels),
      r.histogram("korvane_inference_queue_wait_seconds", "Time texts waited in the inference queue, by provider.", labels),
      r.histogram("korvane_inference_batch_duration_seconds", "Time one batch took on its thread, loading included, by provider.", labels),
      r.counter("korvane_inference_reranked_searches_total", "Searches whose candidates the in-process cross-encoder scored, by provider.", labels),
      r.counter("korvane_inference_reranked_pairs_total", "(query, passage) pairs the in-process cross-encoder scored, by provider.", labels),
  };
  return c;
}

}  // namespace

// The logits of one search's pairs as its parts come back: the search's done gets them all, in
// order, or the first failure, once every part has answered.
struct InferencePool::Gathered {
  Gathered(std::function<void(Result<std::vector<float>>)> d, std::size_t pairs, std::size_t parts)
      : done(std::move(d)), logits(pairs), remaining(parts) {}

  void add(std::size_t offset, Result<std::vector<float>> part) {
    std::unique_lock lock(mutex);
    if (!part) {
      // The first failure to arrive is kept, whichever part it came from; later ones are dropped.
      if (!failure) failure = std::move(part.error());
    } else {
      // offset is where the part began among the search's passages, so parts may answer in any
      // order and the logits still line up with the passages.
      std::copy(part->begin(), part->end(), logits.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    // Only the last part to answer gets past this line, so no other part touches the fields any
    // more and done can run without the mutex. A part withdrawn or dropped from the queue never
    // answers: remaining then stays above zero and done is not called.
    if (--remaining > 0) return;
    lock.unlock();
    if (failure) return done(fail(std::move(*failure)));
    counters().rerankedSearches.add();
    counters().rerankedPairs.add(static_cast<std::int64_t>(logits.size()));
    done(std::move(logits));
  }

  std::function<void(Result<std::vector<float>>)> done;
  std::mutex mutex;
  std::vector<float> logits;
  std::size_t remaining;
  std::optional<Error> failure;
};

InferencePool::InferencePool(ModelRegistry& registry, PoolOptions options)
    : registry_(registry), options_(options) {
  // The pool's threads are the parallelism; OpenBLAS's own threads would contend with them.
  openblas_set_num_threads(1);
  // Registers the metrics before any thread starts, rather than when the first text comes.
  counters();
  // At least one thread even when the options ask for 0, since otherwise nothing would ever leave
  // the queue.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.threads); ++i) threads_.emplace_back([this] { run(); });
}

InferencePool::~InferencePool() { stop(); }

void InferencePool::stop() {
  // Declared outside the locked block, so the dropped requests and their callbacks are destroyed
  // only after the lock is released and the threads have been joined.
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The swap bypasses leaveQueue(), so the gauge loses everything still waiting in one step.
    // With queuedTexts_ set to 0, a second stop() subtracts nothing.
    counters().queued.sub(static_cast<std::int64_t>(queuedTexts_));
    queuedTexts_ = 0;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

Result<Ticket> InferencePool::submit(InferenceRequest request) {
  auto ticket = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the service is shutting down", ErrorKind::busy);
    const std::size_t texts = weight(request);
    // An empty queue takes a request of any size, else a search with more passages than queueLimit
    // could never run. With a limit of 1024 and 1000 texts waiting, 24 more are accepted and 25
    // are refused.
    if (!queue_.empty() && queuedTexts_ + texts > options_.queueLimit) {
      counters().refused.add(static_cast<std::int64_t>(texts));
      return fail(std::string(request.passages.empty() ? "the embedding" : "the inference") + " queue is full (" +
                      std::to_string(options_.queueLimit) + " texts); try again later",
                  ErrorKind::busy);
    }
    queue_.push_back({std::move(request), ticket, std::chrono::steady_clock::now()});
    queuedTexts_ += texts;
    counters().queued.add(static_cast<std::int64_t>(texts));
    counters().submitted.add(static_cast<std::int64_t>(texts));
  }
  // Idle threads and threads filling a batch wait on the same condition, so waking just one could
  // pick a thread that has no use for this request.
  wake_.notify_all();
  return ticket;
}

void InferencePool::withdraw(const Ticket& ticket) {
  // Set before the lock is taken, so a thread already working on this text sees it at its next
  // check, even when nothing is left in the queue to remove.
  ticket->store(true);
  std::lock_guard lock(mutex_);
  // A search's pairs may wait as several parts under one ticket.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->ticket != ticket) {
      ++it;
      continue;
    }
    leaveQueue(*it);
    counters().withdrawn.add(static_cast<std::int64_t>(weight(it->request)));
    it = queue_.erase(it);
  }
}

void InferencePool::shareScoring(Waiting& job) {
  auto& r = job.request;
  // run() has already taken this thread out of idle_, which therefore counts the others. 10 pairs
  // with 2 idle threads make 3 parts, ending at 3, 6 and 10. There are never more parts than
  // pairs, so no part is empty.
  const std::size_t pairs = r.passages.size(), parts = std::min(pairs, idle_ + 1);
  auto gathered = std::make_shared<Gathered>(std::move(r.done), pairs, parts);
  const auto partEnd = [&](std::size_t k) { return pairs * (k + 1) / parts; };
  // The later parts go to the front of the queue, in order, for the idle threads to take at once.
  for (std::size_t k = parts - 1; k >= 1; --k) {
    const std::size_t begin = partEnd(k - 1);
    InferenceRequest part{r.model, r.hub, r.role, r.text,
                          {std::make_move_iterator(r.passages.begin() + static_cast<std::ptrdiff_t>(begin)),
                           std::make_move_iterator(r.passages.begin() + static_cast<std::ptrdiff_t>(partEnd(k)))},
                          [gathered, begin](Result<std::vector<float>> logits) { gathered->add(begin, std::move(logits)); }};
    // No check against queueLimit is needed: the whole search was subtracted when it left the
    // queue, and only the parts after the first are added back.
    queuedTexts_ += part.passages.size();
    counters().queued.add(static_cast<std::int64_t>(part.passages.size()));
    // Each push lands ahead of the one before, so counting k down leaves part 1 foremost. The part
    // keeps the search's ticket, so one withdrawal reaches them all, and its queue time, so the
    // wait is measured from submit().
    queue_.push_front({std::move(part), job.ticket, job.queued, true});
  }
  // Cuts off the strings moved into the other parts, leaving this thread's own passages.
  r.passages.resize(partEnd(0));
  r.done = [gathered](Result<std::vector<float>> logits) { gathered->add(0, std::move(logits)); };
  job.part = true;
}

void InferencePool::leaveQueue(const Waiting& w) {
  const std::size_t texts = weight(w.request);
  queuedTexts_ -= texts;
  counters().queued.sub(static_cast<std::int64_t>(texts));
}

void InferencePool::run() {
  Workspace work;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Only threads in this wait count as idle; one that waits further down to fill its batch
    // already holds a text and does not.
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::vector<Waiting> batch;
    // Done before the move, which would take away the passages that give the entry its weight.
    leaveQueue(queue_.front());
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
    if (!batch.front().request.passages.empty()) {
      if (!batch.front().part) shareScoring(batch.front());
      lock.unlock();
      // shareScoring() only queues the parts; the idle threads they are meant for are woken here,
      // before this thread starts on its own.
      wake_.notify_all();
      runScoring(batch.front(), work);
      batch.clear();
      lock.lock();
      continue;
    }
    const std::string& model = batch.front().request.model;
    const auto joins = [&](const Waiting& w) { return w.request.model == model && w.request.passages.empty(); };
    // While other threads are idle, a batch takes only its share of what waits, and waits for no
    // more: the texts of one request (a document's chunks, eight at a time) spread over the
    // threads instead of queueing behind one. Batches fill up, and wait, once every thread is busy.
    const std::size_t share = idle_ == 0 ? options_.maxBatch : (queue_.size() + 1 + idle_) / (idle_ + 1);
    // The share is rounded up: with 7 texts still queued after the first and 3 idle threads it is
    // (7 + 1 + 3) / 4 = 2, so four threads can split 8 texts evenly.
    const std::size_t limit = std::min(options_.maxBatch, std::max<std::size_t>(1, share));
    const auto deadline = std::chrono::steady_clock::now() + (idle_ == 0 ? options_.batchWait : std::chrono::microseconds(0));
    while (batch.size() < limit && !stopping_) {
      const auto it = std::find_if(queue_.begin(), queue_.end(), joins);
      if (it != queue_.end()) {
        leaveQueue(*it);
        batch.push_back(std::move(*it));
        queue_.erase(it);
        continue;
      }
      // The wait releases the lock, so texts can come in or be taken meanwhile. After a timeout
      // the queue is searched once more, since a text may have arrived just as the time ran out.
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
        const auto last = std::find_if(queue_.begin(), queue_.end(), joins);
        if (last == queue_.end()) break;
      }
    }
    lock.unlock();
    runBatch(batch, work);
    batch.clear();  // the requests' callbacks go before the lock is taken again
    lock.lock();
  }
}

void InferencePool::runBatch(std::vector<Waiting>& batch, Workspace& work) {
  const auto& c = counters();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& w : batch) c.queueWait.observe(start - w.queued);
  auto model = registry_.get(batch.front().request.model, batch.front().request.hub);
  if (!model) {
    for (auto& w : batch)
      if (!w.ticket->load()) w.request.done(fail(model.error()));
    return;
  }
  std::vector<std::vector<TokenId>> sequences;
  // live[i] is the request behind sequences[i], and so behind vectors[i]. Texts withdrawn by now
  // enter neither list and are not computed.
  std::vector<Waiting*> live;
  std::size_t tokens = 0;
  for (auto& w : batch) {
    if (w.ticket->load()) continue;
    sequences.push_back((*model)->tokenize(w.request.text, w.request.role));
    tokens += sequences.back().size();
    live.push_back(&w);
  }
  if (live.empty()) return;
  auto vectors = (*model)->embed(sequences, work);
  c.batches.add();
  c.texts.add(static_cast<std::int64_t>(live.size()));
  c.tokens.add(static_cast<std::int64_t>(tokens));
  c.batchDuration.observe(std::chrono::steady_clock::now() - start);
  for (std::size_t i = 0; i < live.size(); ++i) {
    // Asked again because the text may have been withdrawn while the model ran.
    if (!live[i]->ticket->load()) live[i]->request.done(std::move(vectors[i]));
  }
}


// Scores one part of a search, or all of it when no other thread was idle. done leads into the
// Gathered, so a failed load here fails the whole search once the other parts have answered.
void InferencePool::runScoring(Waiting& job, Workspace& work) {
  const auto& c = counters();
  const auto start = std::chrono::steady_clock::now();
  // Recorded per part: a search split in 3 gives 3 waits here.
  c.queueWait.observe(start - job.queued);
  auto model = registry_.getCrossEncoder(job.request.model, job.request.hub);
  if (!model) {
    if (!job.ticket->load()) job.request.done(fail(model.error()));
    return;
  }
  if (job.ticket->load()) return;
  std::vector<TokenPair> pairs;
  pairs.reserve(job.request.passages.size());
  std::size_t tokens = 0;
  for (const auto& passage : job.request.passages) {
    pairs.push_back((*model)->tokenize(job.request.text, passage));
    tokens += pairs.back().ids.size();
  }
  auto logits = (*model)->score(pairs, work);
  c.batches.add();
  c.tokens.add(static_cast<std::int64_t>(tokens));
  c.batchDuration.observe(std::chrono::steady_clock::now() - start);
  if (!job.ticket->load()) job.request.done(std::move(logits));
}

}  // namespace kv::models
