"""Latency of /kb/search with and without rerank on a running service, one search at a time:
stores DOCS Debian package descriptions (bench/models/quality.py's corpus) cut to their first 96
words (about 128 tokens), then runs SEARCHES searches of each kind in turn (the synopses as
queries) and prints p50 and p99 in milliseconds.

  latency.py BASE_URL API_KEY COLLECTION MODE TOP_N[,TOP_N...] [DOCS [SEARCHES]]
  -> "MODE first-stage p50 P p99 P", then "MODE rerank-N p50 P p99 P" for each top_n """
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
from quality import corpus, post  # noqa: E402


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    base, key, collection, mode = sys.argv[1:5]
    top_ns = [int(n) for n in sys.argv[5].split(",")]
    limit = int(sys.argv[6]) if len(sys.argv) > 6 else 400
    searches = int(sys.argv[7]) if len(sys.argv) > 7 else 60
    docs = corpus(limit)
    for i in range(0, len(docs), 50):
        chunks = [{"id": str(uuid.uuid5(uuid.NAMESPACE_URL, "pkg:" + n)), "content": " ".join(body.split()[:96])}
                  for n, _, body in docs[i:i + 50]]
        post(base, key, "/kb/upsert-batch", {"collection": collection, "chunks": chunks})
    queries = [synopsis for _, synopsis, _ in docs][:searches]
    kinds = {"first-stage": {}, **{f"rerank-{n}": {"rerank": {"top_n": n}} for n in top_ns}}
    # One search of each kind first: the models load, outside the figures.
    for extra in kinds.values():
        post(base, key, "/kb/search", dict({"collection": collection, "query": "warm up", "mode": mode, "top_k": 10}, **extra))
    times = {k: [] for k in kinds}
    for query in queries:
        for kind, extra in kinds.items():  # in turn, so that the machine's load falls on both
            started = time.perf_counter()
            post(base, key, "/kb/search", dict({"collection": collection, "query": query, "mode": mode, "top_k": 10}, **extra))
            times[kind].append(1000 * (time.perf_counter() - started))
    for kind, values in times.items():
        print(f"{mode} {kind} p50 {percentile(values, 0.5):.1f} p99 {percentile(values, 0.99):.1f}", flush=True)


if __name__ == "__main__":
    main()
