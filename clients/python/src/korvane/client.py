"""Client: the service's routes as blocking methods, one per route, on one httpx.Client."""
from __future__ import annotations

import time
from types import TracebackType
from typing import Any, Iterator, Mapping, Sequence, TypeVar

import httpx

from . import _operations as ops
from ._core import DEFAULT_TIMEOUT, Core
from .errors import TransportError
from .types import (ApiKey, Chunk, ChunkInput, Collection, DocumentResult, Filter, Health, IssuedKey, Readiness,
                    ScrollPage, SearchMode, SearchResult, UpsertResult)

T = TypeVar("T")


class Client:
    """A client of one service. api_key serves the knowledge-base routes, admin_key the admin ones;
    give either or both. Safe calls are sent again up to retries times, after a broken connection
    or a 503, with exponential backoff from backoff seconds."""

    def __init__(self, base_url: str, *, api_key: str | None = None, admin_key: str | None = None,
                 timeout: httpx.Timeout | float = DEFAULT_TIMEOUT, retries: int = 3, backoff: float = 0.25,
                 transport: httpx.BaseTransport | None = None) -> None:
        self._core = Core(api_key=api_key, admin_key=admin_key, retries=retries, backoff=backoff)
        self._http = httpx.Client(base_url=base_url, timeout=timeout, transport=transport)

    def __repr__(self) -> str:
        return f"Client({str(self._http.base_url)!r})"

    @property
    def consistency_token(self) -> str | None:
        """The position of this client's latest write, sent with its later requests."""
        return self._core.consistency_token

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
            headers = self._core.headers(operation)
            try:
                response = self._http.request(operation.method, operation.path, json=operation.body, headers=headers)
            except httpx.TransportError as error:
                if not self._core.send_again(operation, attempt, None):
                    raise TransportError(f"{operation.method} {operation.path}: {error}") from error
            else:
                if not self._core.send_again(operation, attempt, response):
                    return self._core.outcome(operation, response)
            time.sleep(self._core.delay(attempt))
            attempt += 1

    # Open routes.
    def health(self) -> Health:
        return self._run(ops.health())

    def ready(self) -> Readiness:
        return self._run(ops.ready())

    def openapi(self) -> dict[str, Any]:
        return self._run(ops.openapi())

    # Knowledge-base routes (api_key).
    def upsert(self, content: str, *, collection: str | None = None, id: str | None = None,
               doc_id: str | None = None, chunk_index: int | None = None, metadata: Mapping[str, Any] | None = None,
               embedding: Sequence[float] | None = None, auto_chunk: bool | None = None,
               chunk_size: int | None = None, chunk_overlap: int | None = None) -> UpsertResult:
        return self._run(ops.upsert(content, collection=collection, id=id, doc_id=doc_id, chunk_index=chunk_index,
                                    metadata=metadata, embedding=embedding, auto_chunk=auto_chunk,
                                    chunk_size=chunk_size, chunk_overlap=chunk_overlap))

    def search(self, query: str, *, collection: str | None = None, collections: Sequence[str] | None = None,
               top_k: int | None = None, filter: Filter | None = None,
               query_embedding: Sequence[float] | None = None, mode: SearchMode | None = None,
               min_score: float | None = None) -> list[SearchResult]:
        return self._run(ops.search(query, collection=collection, collections=collections, top_k=top_k, filter=filter,
                                    query_embedding=query_embedding, mode=mode, min_score=min_score))

    def upsert_batch(self, chunks: Sequence[ChunkInput], *, collection: str | None = None) -> list[str]:
        """1 to 1000 chunks in one transaction; their ids in input order."""
        return self._run(ops.upsert_batch(chunks, collection=collection))

    def put_document(self, doc_id: str, content: str, *, collection: str | None = None,
                     metadata: Mapping[str, Any] | None = None, chunk_size: int | None = None,
                     chunk_overlap: int | None = None) -> DocumentResult:
        return self._run(ops.put_document(doc_id, content, collection=collection, metadata=metadata,
                                          chunk_size=chunk_size, chunk_overlap=chunk_overlap))

    def get(self, ids: Sequence[str], *, collection: str | None = None, include_embedding: bool = False) -> list[Chunk]:
        return self._run(ops.get(ids, collection=collection, include_embedding=include_embedding))

    def scroll_page(self, *, collection: str | None = None, filter: Filter | None = None, limit: int | None = None,
                    cursor: str | None = None, include_embedding: bool = False) -> ScrollPage:
        return self._run(ops.scroll_page(collection=collection, filter=filter, limit=limit, cursor=cursor,
                                         include_embedding=include_embedding))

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

    def delete(self, *, collection: str | None = None, ids: Sequence[str] | None = None, doc_id: str | None = None,
               filter: Filter | None = None) -> int:
        """Removes by ids, doc_id or filter (exactly one); how many rows went."""
        return self._run(ops.delete(collection=collection, ids=ids, doc_id=doc_id, filter=filter))

    def collections(self) -> list[Collection]:
        return self._run(ops.collections())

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
    def list_api_keys(self) -> list[ApiKey]:
        return self._run(ops.list_api_keys())

    def create_api_key(self, label: str, users: Sequence[str]) -> IssuedKey:
        return self._run(ops.create_api_key(label, users))

    def update_api_key(self, key_id: str, *, label: str | None = None, users: Sequence[str] | None = None) -> ApiKey:
        return self._run(ops.update_api_key(key_id, label=label, users=users))

    def revoke_api_key(self, key_id: str) -> ApiKey:
        return self._run(ops.revoke_api_key(key_id))

    def admin_collections(self) -> list[Collection]:
        return self._run(ops.admin_collections())

    def delete_collection(self, name: str) -> int:
        return self._run(ops.delete_collection(name))

    def metrics(self) -> str:
        return self._run(ops.metrics())
