"""Retrieval quality of a running service on a corpus nobody here wrote: the long descriptions of
the Debian packages installed on this machine (/var/lib/dpkg/status), each one document, and as
its query the package's one-line synopsis, whose answer is that document. Descriptions that repeat
another's opening (a -dev package and its library) are left out, so that every query has one
answer. Prints MRR@10 and recall@10 for each search mode, and with MODES given, for those only
(a mode followed by "+rerank" reranks the mode's first stage with the default top_n); the
searches run CONCURRENCY at a time (default 1).

  quality.py BASE_URL API_KEY COLLECTION [DOCS [MODES [CONCURRENCY]]]
  quality.py http://127.0.0.1:8080 KEY q 400 vector,hybrid+rerank 8"""
import json
import re
import sys
import urllib.request
import uuid
from concurrent.futures import ThreadPoolExecutor


def corpus(limit):
    seen, docs = set(), []
    for record in open("/var/lib/dpkg/status", encoding="utf-8", errors="replace").read().split("\n\n"):
        name = re.search(r"^Package: (.*)$", record, re.M)
        m = re.search(r"^Description: (.*)\n((?: .*\n?)*)", record, re.M)
        if not name or not m:
            continue
        body = " ".join(line.strip() for line in m.group(2).splitlines() if line.strip() != ".")
        synopsis = m.group(1).strip()
        key = body[:120].lower()
        if len(body.split()) < 20 or key in seen or synopsis.lower() in seen:
            continue
        seen.update({key, synopsis.lower()})
        docs.append((name.group(1), synopsis, body[:2000]))
    docs.sort()
    return docs[:limit]


def post(base, key, path, body):
    request = urllib.request.Request(base + path, json.dumps(body).encode(), {"X-API-KEY": key, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return json.load(answer)


def main():
    base, key, collection = sys.argv[1:4]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 400
    modes = sys.argv[5].split(",") if len(sys.argv) > 5 else ["vector", "text", "hybrid"]
    concurrency = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    docs = corpus(limit)
    ids = {name: str(uuid.uuid5(uuid.NAMESPACE_URL, "pkg:" + name)) for name, _, _ in docs}
    for i in range(0, len(docs), 50):
        chunks = [{"id": ids[n], "content": body, "metadata": {"package": n}} for n, _, body in docs[i:i + 50]]
        post(base, key, "/kb/upsert-batch", {"collection": collection, "chunks": chunks})
    for mode in modes:
        search = {"collection": collection, "top_k": 10, "mode": mode.removesuffix("+rerank")}
        if mode.endswith("+rerank"):
            search["rerank"] = True

        def rank(doc):
            name, synopsis, _ = doc
            results = post(base, key, "/kb/search", dict(search, query=synopsis))["results"]
            return next((r for r, item in enumerate(results, 1) if item["id"] == ids[name]), None)

        with ThreadPoolExecutor(concurrency) as pool:
            ranks = [r for r in pool.map(rank, docs) if r]
        reciprocal = sum(1 / r for r in ranks)
        print(f"{mode} docs {len(docs)} mrr@10 {reciprocal / len(docs):.3f} recall@10 {len(ranks) / len(docs):.3f}", flush=True)


if __name__ == "__main__":
    main()
