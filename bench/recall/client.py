"""HTTP side of bench/recall (standard library only).

  client.py search BASE KEY QUERIES MODE TOP_K [FILTER]
      one POST /kb/search per line of QUERIES (a vector literal, or "vector<TAB>text" for the
      hybrid mode) on one kept-alive connection; prints "milliseconds<TAB>id,id,..." per query
  client.py scroll BASE KEY PAGES LIMIT
      follows next_cursor through collection "bench" for PAGES pages of LIMIT rows on one
      kept-alive connection; prints the p50 and p95 latency of a page
  client.py score TRUTH ANSWERS K
      recall@K of ANSWERS against TRUTH (a line of ids per query each), the share of answers with
      fewer than K rows, and the p50 and p95 latency of ANSWERS; one line
  client.py quality BASE KEY LABELLED
      stores the documents of LABELLED and prints hit@5 of the vector, text and hybrid modes over
      its queries
"""
import http.client
import json
import sys
import time
import urllib.parse


def connection(base):
    url = urllib.parse.urlparse(base)
    return http.client.HTTPConnection(url.hostname, url.port, timeout=60)


def post(conn, path, key, body):
    conn.request("POST", path, body=json.dumps(body), headers={"X-API-KEY": key, "Content-Type": "application/json"})
    response = conn.getresponse()
    data = response.read()
    if response.status != 200:
        raise SystemExit(f"{path}: {response.status} {data.decode()}")
    return json.loads(data)


def search(base, key, queries, mode, top_k, filter_text=None):
    conn = connection(base)
    for line in open(queries):
        line = line.rstrip("\n")
        vector, _, text = line.partition("\t")
        body = {"query": text or "bench", "query_embedding": json.loads(vector), "top_k": int(top_k),
                "collection": "bench"}
        if mode != "vector":
            body["mode"] = mode
        if filter_text:
            body["filter"] = json.loads(filter_text)
        start = time.perf_counter()
        answer = post(conn, "/kb/search", key, body)
        elapsed = (time.perf_counter() - start) * 1000
        print(f"{elapsed:.3f}\t" + ",".join(r["id"] for r in answer["results"]))


def scroll(base, key, pages, limit):
    conn = connection(base)
    cursor = None
    latencies = []
    for _ in range(int(pages)):
        body = {"collection": "bench", "limit": int(limit)}
        if cursor:
            body["cursor"] = cursor
        start = time.perf_counter()
        answer = post(conn, "/kb/scroll", key, body)
        latencies.append((time.perf_counter() - start) * 1000)
        cursor = answer["next_cursor"]
        if not cursor:
            break
    print(f"{len(latencies)} pages of {limit}: p50 {percentile(latencies, 0.5):.2f} ms  p95 {percentile(latencies, 0.95):.2f} ms")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def score(truth, answers, k):
    k = int(k)
    truths = [line.rstrip("\n").split(",") for line in open(truth)]
    rows = [line.rstrip("\n").split("\t") for line in open(answers)]
    found = total = short = 0
    for want, (_, got) in zip(truths, rows):
        got = [i for i in got.split(",") if i]
        want = set(want[:k])
        found += len(want & set(got[:k]))
        total += len(want)
        short += len(got) < k
    latencies = [float(r[0]) for r in rows]
    print(f"recall@{k} {found / total:.3f}  short {short}/{len(rows)}  "
          f"p50 {percentile(latencies, 0.5):.2f} ms  p95 {percentile(latencies, 0.95):.2f} ms")


def quality(base, key, labelled):
    """LABELLED: lines "doc<TAB>id<TAB>content" and "query<TAB>id<TAB>text" (id: the right answer)."""
    conn = connection(base)
    queries = []
    for line in open(labelled):
        kind, ident, text = line.rstrip("\n").split("\t")
        if kind == "doc":
            post(conn, "/kb/upsert", key, {"id": ident, "collection": "quality", "content": text})
        else:
            queries.append((ident, text))
    figures = []
    for mode in ("vector", "text", "hybrid"):
        hits = 0
        for ident, text in queries:
            answer = post(conn, "/kb/search", key, {"query": text, "collection": "quality", "top_k": 5, "mode": mode})
            hits += ident in [r["id"] for r in answer["results"]]
        figures.append(f"{mode} {hits}/{len(queries)}")
    print("hit@5: " + ", ".join(figures))


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"search": search, "score": score, "scroll": scroll, "quality": quality}[command](*args)
