"""Client: the service's routes as blocking methods, one per route, on one httpx.Client."""
from __future__ import annotations

import time
from types import TracebackType
from typing import Callable, Concatenate, Iterator, ParamSpec, Sequence, TypeVar

import httpx

from . import _operations as ops
from ._core import DEFAULT_TIMEOUT, Answer, ClientBase, Core
from .types import Chunk, ChunkInput, Filter

P = ParamSpec("P")
T = TypeVar("T")


def _blocking(route: Callable[P, ops.Operation[T]]) -> Callable[Concatenate[Client, P], T]:
    """The method of a route: the route's parameters, its answer read, waiting for it."""
    def method(self: Client, /, *args: P.args, **kwargs: P.kwargs) -> T:
        return self._run(route(*args, **kwargs))
    return ops.named_after(method, route, "Client")


class Client(ClientBase[httpx.Client]):
    __doc__ = ClientBase.__doc__

    def __init__(self, base_url: str, *, api_key: str | None = None, admin_key: str | None = None,
                 timeout: httpx.Timeout | float = DEFAULT_TIMEOUT, retries: int = 3, backoff: float = 0.25,
                 transport: httpx.BaseTransport | None = None) -> None:
        self._core = Core(api_key=api_key, admin_key=admin_key, retries=retries, backoff=backoff)
        self._http = httpx.Client(base_url=base_url, timeout=timeout, transport=transport)

    def close(self) -> None:
        self._http.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def _run(self, operation: ops.Operation[T]) -> T:
        attempt = 0
        while True:
            answer = self._send(operation)
            pause = self._core.pause(operation, attempt, answer)
            if pause is None:
                return self._core.outcome(operation, answer)
            time.sleep(pause)
            attempt += 1

    def _send(self, operation: ops.Operation[T]) -> Answer:
        headers = self._core.headers(operation)
        try:
            return self._http.request(operation.method, operation.path, json=operation.body, headers=headers)
        except httpx.TransportError as error:
            return error

    # Open routes.
    health = _blocking(ops.health)
    ready = _blocking(ops.ready)
    openapi = _blocking(ops.openapi)

    # Knowledge-base routes (api_key).
    upsert = _blocking(ops.upsert)
    search = _blocking(ops.search)
    upsert_batch = _blocking(ops.upsert_batch)
    put_document = _blocking(ops.put_document)
    get = _blocking(ops.get)
    scroll_page = _blocking(ops.scroll_page)
    delete = _blocking(ops.delete)
    collections = _blocking(ops.collections)

    def scroll(self, *, collection: str | None = None, filter: Filter | None = None, page_size: int | None = None,
               include_embedding: bool = False) -> Iterator[Chunk]:
        """Every row of the collection that the key can see, page after page, in id order."""
        cursor: str | None = None
        while True:
            page = self.scroll_page(collection=collection, filter=filter, limit=page_size, cursor=cursor,
                                    include_embedding=include_embedding)
            yield from page.results
            if page.next_cursor is None:
                return
            cursor = page.next_cursor

    # Batch helpers: any number of items, in requests of at most 1000 (each one atomic on its own).
    def upsert_many(self, chunks: Sequence[ChunkInput], *, collection: str | None = None,
                    batch_size: int = ops.MAX_ITEMS) -> list[str]:
        return [i for batch in ops.batches(chunks, batch_size) for i in self.upsert_batch(batch, collection=collection)]

    def get_many(self, ids: Sequence[str], *, collection: str | None = None,
                 include_embedding: bool = False) -> list[Chunk]:
        return [c for batch in ops.batches(ids) for c in self.get(batch, collection=collection,
                                                                   include_embedding=include_embedding)]

    def delete_many(self, ids: Sequence[str], *, collection: str | None = None) -> int:
        return sum(self.delete(collection=collection, ids=batch) for batch in ops.batches(ids))

    # Admin routes (admin_key).
    list_api_keys = _blocking(ops.list_api_keys)
    create_api_key = _blocking(ops.create_api_key)
    update_api_key = _blocking(ops.update_api_key)
    revoke_api_key = _blocking(ops.revoke_api_key)
    admin_collections = _blocking(ops.admin_collections)
    delete_collection = _blocking(ops.delete_collection)
    metrics = _blocking(ops.metrics)
