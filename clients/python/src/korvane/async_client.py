"""AsyncClient: the service's routes as coroutines, one per route, on one httpx.AsyncClient."""
from __future__ import annotations

import asyncio
from types import TracebackType
from typing import Any, AsyncIterator, Callable, Concatenate, Coroutine, ParamSpec, Sequence, TypeVar

import httpx

from . import _operations as ops
from ._core import DEFAULT_TIMEOUT, Answer, ClientBase, Core
from .types import Chunk, ChunkInput, Filter

P = ParamSpec("P")
T = TypeVar("T")


def _awaiting(route: Callable[P, ops.Operation[T]]) -> Callable[Concatenate[AsyncClient, P], Coroutine[Any, Any, T]]:
    """The method of a route: the route's parameters, a coroutine of its answer read."""
    async def method(self: AsyncClient, /, *args: P.args, **kwargs: P.kwargs) -> T:
        return await self._run(route(*args, **kwargs))
    return ops.named_after(method, route, "AsyncClient")


class AsyncClient(ClientBase[httpx.AsyncClient]):
    __doc__ = ClientBase.__doc__

    def __init__(self, base_url: str, *, api_key: str | None = None, admin_key: str | None = None,
                 timeout: httpx.Timeout | float = DEFAULT_TIMEOUT, retries: int = 3, backoff: float = 0.25,
                 transport: httpx.AsyncBaseTransport | None = None) -> None:
        self._core = Core(api_key=api_key, admin_key=admin_key, retries=retries, backoff=backoff)
        self._http = httpx.AsyncClient(base_url=base_url, timeout=timeout, transport=transport)

    async def close(self) -> None:
        await self._http.aclose()

    async def __aenter__(self) -> AsyncClient:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, value: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.close()

    async def _run(self, operation: ops.Operation[T]) -> T:
        attempt = 0
        while True:
            answer = await self._send(operation)
            pause = self._core.pause(operation, attempt, answer)
            if pause is None:
                return self._core.outcome(operation, answer)
            await asyncio.sleep(pause)
            attempt += 1

    async def _send(self, operation: ops.Operation[T]) -> Answer:
        headers = self._core.headers(operation)
        try:
            return await self._http.request(operation.method, operation.path, json=operation.body, headers=headers)
        except httpx.TransportError as error:
            return error

    # Open routes.
    health = _awaiting(ops.health)
    ready = _awaiting(ops.ready)
    openapi = _awaiting(ops.openapi)

    # Knowledge-base routes (api_key).
    upsert = _awaiting(ops.upsert)
    search = _awaiting(ops.search)
    upsert_batch = _awaiting(ops.upsert_batch)
    put_document = _awaiting(ops.put_document)
    get = _awaiting(ops.get)
    scroll_page = _awaiting(ops.scroll_page)
    delete = _awaiting(ops.delete)
    collections = _awaiting(ops.collections)

    async def scroll(self, *, collection: str | None = None, filter: Filter | None = None,
                     page_size: int | None = None, include_embedding: bool = False) -> AsyncIterator[Chunk]:
        """Every row of the collection that the key can see, page after page, in id order."""
        cursor: str | None = None
        while True:
            page = await self.scroll_page(collection=collection, filter=filter, limit=page_size, cursor=cursor,
                                          include_embedding=include_embedding)
            for chunk in page.results:
                yield chunk
            if page.next_cursor is None:
                return
            cursor = page.next_cursor

    # Batch helpers: any number of items, in requests of at most 1000 (each one atomic on its own).
    async def upsert_many(self, chunks: Sequence[ChunkInput], *, collection: str | None = None,
                          batch_size: int = ops.MAX_ITEMS) -> list[str]:
        return [i for batch in ops.batches(chunks, batch_size)
                for i in await self.upsert_batch(batch, collection=collection)]

    async def get_many(self, ids: Sequence[str], *, collection: str | None = None,
                       include_embedding: bool = False) -> list[Chunk]:
        return [c for batch in ops.batches(ids) for c in await self.get(batch, collection=collection,
                                                                         include_embedding=include_embedding)]

    async def delete_many(self, ids: Sequence[str], *, collection: str | None = None) -> int:
        return sum([await self.delete(collection=collection, ids=batch) for batch in ops.batches(ids)])

    # Admin routes (admin_key).
    list_api_keys = _awaiting(ops.list_api_keys)
    create_api_key = _awaiting(ops.create_api_key)
    update_api_key = _awaiting(ops.update_api_key)
    revoke_api_key = _awaiting(ops.revoke_api_key)
    admin_collections = _awaiting(ops.admin_collections)
    delete_collection = _awaiting(ops.delete_collection)
    metrics = _awaiting(ops.metrics)
