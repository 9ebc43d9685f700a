"""The client's overhead, side by side in one run against one service (bench/client/run starts it):
searches per second through korvane.AsyncClient with 16 concurrent tasks against raw httpx doing
the same requests; and a 10 000-document ingest through the LangChain adapter against the same
texts through the client's batch helper, the service embedding them (EMBEDDING_PROVIDER=local).

    measure.py BASE_URL API_KEY SECONDS ROUNDS DOCUMENTS
"""
from __future__ import annotations

import asyncio
import random
import statistics
import sys
import time
import uuid
from typing import Awaitable, Callable

import httpx
from langchain_core.documents import Document

from korvane import AsyncClient, Client
from korvane.langchain import KorvaneVectorStore

DIM = 1024
TASKS = 16
# Few rows: the search costs the service little, so that what the client adds shows.
ROWS = 200


def unit_vector(rng: random.Random) -> list[float]:
    v = [rng.gauss(0, 1) for _ in range(DIM)]
    norm = sum(x * x for x in v) ** 0.5
    return [round(x / norm, 6) for x in v]


async def searches(one_search: Callable[[], Awaitable[None]], seconds: float) -> tuple[int, float]:
    """Searches done by TASKS concurrent tasks in about that many seconds, and the time taken."""
    done = 0
    end = time.monotonic() + seconds

    async def worker() -> None:
        nonlocal done
        while time.monotonic() < end:
            await one_search()
            done += 1

    start = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(TASKS)))
    return done, time.monotonic() - start


async def search_round(base: str, key: str, queries: list[list[float]], seconds: float) -> tuple[float, float]:
    """Both ways in turn, in slices of a second, so that the load of the machine falls on both alike."""
    async with httpx.AsyncClient(base_url=base, limits=httpx.Limits(max_connections=TASKS), timeout=30) as raw, \
            AsyncClient(base, api_key=key) as client:
        async def raw_search() -> None:
            body = {"query": "bench", "collection": "bench", "top_k": 10, "query_embedding": random.choice(queries)}
            answer = await raw.post("/kb/search", json=body, headers={"X-API-KEY": key})
            answer.raise_for_status()
            answer.json()["results"]

        async def client_search() -> None:
            await client.search("bench", collection="bench", top_k=10, query_embedding=random.choice(queries))

        totals = {"raw": [0, 0.0], "client": [0, 0.0]}
        for _ in range(max(1, int(seconds))):
            for name, search in (("raw", raw_search), ("client", client_search)):
                done, took = await searches(search, 1.0)
                totals[name][0] += done
                totals[name][1] += took
    return totals["raw"][0] / totals["raw"][1], totals["client"][0] / totals["client"][1]


def ingest_round(base: str, key: str, documents: int) -> tuple[float, float]:
    texts = [f"document {i}: the pump {i % 97} needs oil after {i % 13} months of service" for i in range(documents)]
    with Client(base, api_key=key) as client:
        start = time.monotonic()
        client.upsert_many([{"id": str(uuid.uuid4()), "content": t, "metadata": {"n": i}} for i, t in enumerate(texts)],
                           collection="ingest_client")
        helper = time.monotonic() - start
        client.delete(collection="ingest_client", filter={"exists": {"metadata.n": True}})
    store = KorvaneVectorStore(base_url=base, api_key=key, collection="ingest_langchain")
    start = time.monotonic()
    store.add_documents([Document(page_content=t, metadata={"n": i}) for i, t in enumerate(texts)])
    adapter = time.monotonic() - start
    store.delete()
    return helper, adapter


def main() -> None:
    base, key, seconds, rounds, documents = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(7)
    with Client(base, api_key=key) as client:
        client.upsert_many([{"id": str(uuid.uuid4()), "content": f"row {i}", "embedding": unit_vector(rng)}
                            for i in range(ROWS)], collection="bench", batch_size=200)
    queries = [unit_vector(rng) for _ in range(64)]
    ratios, ingest_ratios = [], []
    for r in range(rounds):
        raw, client = asyncio.run(search_round(base, key, queries, seconds))
        ratios.append(client / raw)
        print(f"round {r + 1}/{rounds}: search/s raw httpx {raw:.0f}, AsyncClient {client:.0f}, ratio {client / raw:.3f}",
              flush=True)
        helper, adapter = ingest_round(base, key, documents)
        ingest_ratios.append(helper / adapter)
        print(f"round {r + 1}/{rounds}: {documents} documents: upsert_many {helper:.2f} s "
              f"({documents / helper:.0f}/s), LangChain add_documents {adapter:.2f} s ({documents / adapter:.0f}/s), "
              f"ratio {helper / adapter:.3f}", flush=True)
    print(f"=> client: AsyncClient/raw httpx searches per second {statistics.median(ratios):.3f} (median of {rounds})")
    print(f"=> client: LangChain add_documents/upsert_many documents per second {statistics.median(ingest_ratios):.3f}")


if __name__ == "__main__":
    main()
