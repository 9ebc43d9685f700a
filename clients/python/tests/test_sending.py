"""How the client sends: safe calls sent again after a lost answer or a 503, other calls never;
scroll() over pages while rows are written; the batch helpers' split into requests of 1000."""
from __future__ import annotations

import asyncio
import json
import uuid
from typing import Any

import httpx
import pytest

from korvane import AsyncClient, Client, ServiceUnavailable, TransportError
from conftest import BlockingAsyncClient
from korvane_testing.service import DIM, Service


class Faults(httpx.BaseTransport, httpx.AsyncBaseTransport):
    """Sends every request to the service, then, for the first `lose` of them, loses the answer
    (the connection breaks after the service has acted); or, for the first `busy`, answers 503
    without sending. Records the bodies that reached the service."""

    def __init__(self, *, lose: int = 0, busy: int = 0) -> None:
        self._sync = httpx.HTTPTransport()
        self._async = httpx.AsyncHTTPTransport()
        self.lose, self.busy = lose, busy
        self.sent: list[Any] = []

    def _fault(self, request: httpx.Request) -> httpx.Response | None:
        if self.busy:
            self.busy -= 1
            return httpx.Response(503, json={"error": "busy", "code": "unavailable"}, request=request)
        return None

    def _after(self, request: httpx.Request) -> None:
        self.sent.append(json.loads(request.content) if request.content else None)
        if self.lose:
            self.lose -= 1
            raise httpx.ReadError("connection lost before the answer", request=request)

    def handle_request(self, request: httpx.Request) -> httpx.Response:
        response = self._fault(request) or self._sync.handle_request(request)
        if response.status_code != 503:
            response.read()
            self._after(request)
        return response

    async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
        response = self._fault(request) or await self._async.handle_async_request(request)
        if response.status_code != 503:
            await response.aread()
            self._after(request)
        return response


def _client(kind: str, service: Service, api_key: str, faults: Faults) -> Any:
    if kind == "sync":
        return Client(service.base_url, api_key=api_key, admin_key=service.admin_key, transport=faults, backoff=0)
    return BlockingAsyncClient(AsyncClient(service.base_url, api_key=api_key, admin_key=service.admin_key,
                                           transport=faults, backoff=0), asyncio.new_event_loop())


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_safe_calls_are_sent_again_and_others_never(kind: str, service: Service, api_key: str) -> None:
    lost = Faults(lose=1)
    client = _client(kind, service, api_key, lost)
    # A split document gets fresh ids each time: sent again it would be stored twice.
    with pytest.raises(TransportError):
        client.upsert("one long text. " * 10, collection="retry", auto_chunk=True)
    assert len(lost.sent) == 1
    reader = Client(service.base_url, api_key=api_key)
    assert len(list(reader.scroll(collection="retry"))) == 1

    lost.lose = 1
    assert client.search("long text", collection="retry", mode="text")
    assert len(lost.sent) == 3  # the search twice

    busy = Faults(busy=2)
    client = _client(kind, service, api_key, busy)
    assert client.collections()
    assert len(busy.sent) == 1  # after two 503s
    busy.busy = 1
    with pytest.raises(ServiceUnavailable):
        client.create_api_key("issued once", ["u"])
    assert busy.busy == 0 and len(busy.sent) == 1
    issued = [k for k in Client(service.base_url, admin_key=service.admin_key).list_api_keys()
              if k.label == "issued once"]
    assert issued == []


def test_scroll_sees_every_row_once_while_rows_are_written(service: Service, api_key: str) -> None:
    client = Client(service.base_url, api_key=api_key)
    before = client.upsert_many([{"id": str(uuid.uuid4()), "content": f"row {i}", "embedding": [1.0] * DIM}
                                 for i in range(230)], collection="scrolled")
    seen: list[str] = []
    for chunk in client.scroll(collection="scrolled", page_size=40):
        seen.append(chunk.id)
        if len(seen) % 40 == 1:  # each page: new rows before and after the cursor
            client.upsert_batch([{"id": str(uuid.uuid4()), "content": "late", "embedding": [1.0] * DIM}
                                 for _ in range(5)], collection="scrolled")
    assert len(seen) == len(set(seen))
    assert set(before) <= set(seen)
    assert seen == sorted(seen)


async def test_async_scroll_sees_every_row_once_while_rows_are_written(service: Service, api_key: str) -> None:
    async with AsyncClient(service.base_url, api_key=api_key) as client:
        before = await client.upsert_many([{"id": str(uuid.uuid4()), "content": f"row {i}", "embedding": [1.0] * DIM}
                                           for i in range(130)], collection="scrolled_async")
        seen: list[str] = []
        async for chunk in client.scroll(collection="scrolled_async", page_size=40):
            seen.append(chunk.id)
            if len(seen) % 40 == 1:
                await client.upsert_batch([{"id": str(uuid.uuid4()), "content": "late", "embedding": [1.0] * DIM}
                                           for _ in range(5)], collection="scrolled_async")
    assert len(seen) == len(set(seen)) and set(before) <= set(seen)


def test_batch_helpers_split_into_requests_of_1000(service: Service, api_key: str) -> None:
    recorded = Faults()
    client = Client(service.base_url, api_key=api_key, transport=recorded)
    chunks = [{"id": str(uuid.uuid4()), "content": f"item {i}", "embedding": [0.5] * DIM} for i in range(2500)]
    ids = client.upsert_many(chunks, collection="bulk")
    assert ids == [c["id"] for c in chunks]
    assert [len(body["chunks"]) for body in recorded.sent] == [1000, 1000, 500]
    assert [c.id for c in client.get_many(ids, collection="bulk")] == ids
    assert client.delete_many(ids, collection="bulk") == 2500
    assert [len(body["ids"]) for body in recorded.sent[3:]] == [1000, 1000, 500] * 2
