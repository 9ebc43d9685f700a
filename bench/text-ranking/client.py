"""The client side of bench/text-ranking: loads the corpus through the service, runs the queries
through the service and through SQLite FTS5 over the very same chunks, and prints the figures.

  client.py load BASE KEY DIR                 the chunks of DIR/chunks.jsonl into collection "man"
  client.py service BASE KEY DIR MODE FORM [N]  MODE vector, text or hybrid, FORM keywords or question
  client.py fts5 DIR FORM [N]

N: only the first N queries (default all).

A query is answered right when a chunk of its page is among the first 10 results; its rank is the
position of the first such chunk. Printed: MRR@10, recall@10, the share of empty answers and, for
the service, p50 and p99 of the search's time as the client sees it, one search at a time.
"""
import http.client
import json
import re
import sqlite3
import sys
import threading
import time

TOP = 10


def read(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def post(conn, key, path, body):
    conn.request("POST", path, json.dumps(body), {"X-API-KEY": key, "Content-Type": "application/json"})
    r = conn.getresponse()
    data = r.read()
    if r.status != 200:
        raise SystemExit("%s answered %d: %s" % (path, r.status, data[:300]))
    return json.loads(data)


def connect(base):
    host, port = base.replace("http://", "").split(":")
    return http.client.HTTPConnection(host, int(port), timeout=600)


def load(base, key, folder, jobs=4, batch=500):
    chunks = read(folder + "/chunks.jsonl")
    batches = [chunks[i:i + batch] for i in range(0, len(chunks), batch)]
    started = time.time()

    def run(part):
        conn = connect(base)
        for b in part:
            post(conn, key, "/kb/upsert-batch", {"collection": "man", "chunks": [
                {"id": c["id"], "doc_id": c["doc"], "content": c["content"]} for c in b]})

    threads = [threading.Thread(target=run, args=(batches[j::jobs],)) for j in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.time() - started
    print("loaded %d chunks in %.1f s (%.0f chunks/s)" % (len(chunks), seconds, len(chunks) / seconds))


def figures(label, answers, queries, docs, times=None):
    rr, found, empty = 0.0, 0, 0
    for ids, q in zip(answers, queries):
        empty += not ids
        for rank, i in enumerate(ids[:TOP], 1):
            if docs[i] == q["doc"]:
                rr += 1 / rank
                found += 1
                break
    n = len(queries)
    line = "%-34s MRR@10 %.3f   recall@10 %.3f   empty %5.1f %%" % (label, rr / n, found / n, 100 * empty / n)
    if times:
        times = sorted(times)
        line += "   p50 %7.2f ms   p99 %7.2f ms" % (times[len(times) // 2] * 1000, times[int(len(times) * 0.99)] * 1000)
    print(line)


def service(base, key, folder, mode, form, n=None):
    docs = {c["id"]: c["doc"] for c in read(folder + "/chunks.jsonl")}
    queries = read(folder + "/queries.jsonl")[: int(n) if n else None]
    conn = connect(base)
    answers, times = [], []
    for q in queries:
        started = time.perf_counter()
        r = post(conn, key, "/kb/search", {"query": q[form], "collection": "man", "mode": mode, "top_k": TOP})
        times.append(time.perf_counter() - started)
        answers.append([x["id"] for x in r["results"]])
    figures("service %s, %s" % (mode, form), answers, queries, docs, times)


def fts5(folder, form, n=None):
    chunks = read(folder + "/chunks.jsonl")
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE c USING fts5(content)")
    db.executemany("INSERT INTO c (rowid, content) VALUES (?, ?)", ((n, c["content"]) for n, c in enumerate(chunks)))
    ids = [c["id"] for c in chunks]
    docs = {c["id"]: c["doc"] for c in chunks}
    queries = read(folder + "/queries.jsonl")[: int(n) if n else None]
    answers, times = [], []
    for q in queries:
        # Any of the query's words, each quoted: FTS5's own tokenizer splits them as it split the rows.
        words = [w for w in re.split(r"[^\w]+", q[form]) if w]
        started = time.perf_counter()
        rows = db.execute("SELECT rowid FROM c WHERE c MATCH ? ORDER BY bm25(c) LIMIT ?",
                          (" OR ".join('"%s"' % w for w in words), TOP)).fetchall() if words else []
        times.append(time.perf_counter() - started)
        answers.append([ids[r[0]] for r in rows])
    figures("SQLite FTS5 bm25(), %s" % form, answers, queries, docs, times)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "load":
        load(*sys.argv[2:5])
    elif cmd == "service":
        service(*sys.argv[2:8])
    elif cmd == "fts5":
        fts5(*sys.argv[2:5])
