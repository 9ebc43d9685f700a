"""Every route as an Operation: what to send, with which key, whether it may be sent again, and
how to read the answer. The sync and async clients run the same operations: each client method is
one of these functions, its parameters, defaults and documentation written here once."""
from __future__ import annotations

import inspect
from dataclasses import dataclass
from typing import Any, Callable, Generic, Literal, Mapping, Sequence, TypeVar
from urllib.parse import quote

import httpx

from .types import (ApiKey, Chunk, ChunkInput, Collection, DocumentResult, Filter, Health, IssuedKey, Readiness,
                    ScrollPage, SearchMode, SearchResult, UpsertResult)

T = TypeVar("T")
Auth = Literal["none", "api", "admin"]
# The service's bound on the items of one request (chunks of a batch, ids of a read or delete).
MAX_ITEMS = 1000


@dataclass(frozen=True)
class Operation(Generic[T]):
    method: str
    path: str
    decode: Callable[[httpx.Response], T]
    body: Mapping[str, Any] | None = None
    auth: Auth = "api"
    # Sending it twice has the effect of sending it once: only such calls are retried.
    safe: bool = False
    # The statuses that are answers to read; any other is raised as its error.
    answers: tuple[int, ...] = (200,)


def _given(**fields: Any) -> dict[str, Any]:
    """The fields that were given; the service reads an absent field as its default."""
    return {k: v for k, v in fields.items() if v is not None}


def _collections(r: httpx.Response) -> list[Collection]:
    return [Collection.from_json(item) for item in r.json()["items"]]


def _deleted(r: httpx.Response) -> int:
    return int(r.json()["deleted"])


def _api_key(r: httpx.Response) -> ApiKey:
    return ApiKey.from_json(r.json())


def health() -> Operation[Health]:
    return Operation("GET", "/health", lambda r: Health.from_json(r.json()), auth="none", safe=True)


def ready() -> Operation[Readiness]:
    # 503 is the answer "not ready", not a failure: it is read, not retried or raised.
    return Operation("GET", "/ready", lambda r: Readiness.from_json(r.json()), auth="none", safe=True,
                     answers=(200, 503))


def openapi() -> Operation[dict[str, Any]]:
    return Operation("GET", "/openapi.json", lambda r: dict(r.json()), auth="none", safe=True)


def metrics() -> Operation[str]:
    return Operation("GET", "/metrics", lambda r: r.text, auth="admin", safe=True)


def upsert(content: str, *, collection: str | None = None, id: str | None = None, doc_id: str | None = None,
           chunk_index: int | None = None, metadata: Mapping[str, Any] | None = None,
           embedding: Sequence[float] | None = None, auto_chunk: bool | None = None, chunk_size: int | None = None,
           chunk_overlap: int | None = None) -> Operation[UpsertResult]:
    body = _given(content=content, collection=collection, id=id, doc_id=doc_id, chunk_index=chunk_index,
                  metadata=metadata, embedding=embedding, auto_chunk=auto_chunk, chunk_size=chunk_size,
                  chunk_overlap=chunk_overlap)
    # One chunk is written in place under its id; a split document gets fresh ids on every send.
    return Operation("POST", "/kb/upsert", lambda r: UpsertResult.from_json(r.json()), body, safe=not auto_chunk)


def search(query: str, *, collection: str | None = None, collections: Sequence[str] | None = None,
           top_k: int | None = None, filter: Filter | None = None, query_embedding: Sequence[float] | None = None,
           mode: SearchMode | None = None, min_score: float | None = None,
           rerank: bool | int | None = None) -> Operation[list[SearchResult]]:
    """rerank: True, or the number of first-stage candidates (top_n) the cross-encoder scores."""
    # bool is an int: True asks for the default candidates, a number for that many, False for none.
    reranking: bool | dict[str, int] | None = (True if rerank is True else None if rerank is None or rerank is False
                                               else {"top_n": rerank})
    body = _given(query=query, collection=collection, collections=collections, top_k=top_k, filter=filter,
                  query_embedding=query_embedding, mode=mode, min_score=min_score, rerank=reranking)
    return Operation("POST", "/kb/search", lambda r: [SearchResult.from_json(x) for x in r.json()["results"]], body,
                     safe=True)


def upsert_batch(chunks: Sequence[ChunkInput], *, collection: str | None = None) -> Operation[list[str]]:
    """1 to 1000 chunks in one transaction; their ids in input order."""
    return Operation("POST", "/kb/upsert-batch", lambda r: list(r.json()["ids"]),
                     _given(collection=collection, chunks=list(chunks)), safe=all("id" in c for c in chunks))


def put_document(doc_id: str, content: str, *, collection: str | None = None,
                 metadata: Mapping[str, Any] | None = None, chunk_size: int | None = None,
                 chunk_overlap: int | None = None) -> Operation[DocumentResult]:
    body = _given(doc_id=doc_id, content=content, collection=collection, metadata=metadata, chunk_size=chunk_size,
                  chunk_overlap=chunk_overlap)
    # A replace: sent again, it leaves the same chunks.
    return Operation("POST", "/kb/documents", lambda r: DocumentResult.from_json(r.json()), body, safe=True)


def get(ids: Sequence[str], *, collection: str | None = None,
        include_embedding: bool = False) -> Operation[list[Chunk]]:
    body = _given(ids=list(ids), collection=collection, include_embedding=include_embedding or None)
    return Operation("POST", "/kb/get", lambda r: [Chunk.from_json(x) for x in r.json()["results"]], body, safe=True)


def scroll_page(*, collection: str | None = None, filter: Filter | None = None, limit: int | None = None,
                cursor: str | None = None, include_embedding: bool = False) -> Operation[ScrollPage]:
    body = _given(collection=collection, filter=filter, limit=limit, cursor=cursor,
                  include_embedding=include_embedding or None)
    return Operation("POST", "/kb/scroll", lambda r: ScrollPage.from_json(r.json()), body, safe=True)


def delete(*, collection: str | None = None, ids: Sequence[str] | None = None, doc_id: str | None = None,
           filter: Filter | None = None) -> Operation[int]:
    """Removes by ids, doc_id or filter (exactly one); how many rows went."""
    body = _given(collection=collection, ids=list(ids) if ids is not None else None, doc_id=doc_id, filter=filter)
    # A filter sent again could take rows written in between; ids and a doc_id name what they take.
    return Operation("POST", "/kb/delete", _deleted, body, safe=filter is None)


def collections() -> Operation[list[Collection]]:
    return Operation("GET", "/collections", _collections, safe=True)


def list_api_keys() -> Operation[list[ApiKey]]:
    return Operation("GET", "/admin/api-keys", lambda r: [ApiKey.from_json(x) for x in r.json()["items"]],
                     auth="admin", safe=True)


def create_api_key(label: str, users: Sequence[str]) -> Operation[IssuedKey]:
    return Operation("POST", "/admin/api-keys", lambda r: IssuedKey.from_json(r.json()),
                     {"label": label, "permissions_users": list(users)}, auth="admin")


def update_api_key(key_id: str, *, label: str | None = None,
                   users: Sequence[str] | None = None) -> Operation[ApiKey]:
    body = _given(label=label, permissions_users=list(users) if users is not None else None)
    return Operation("PATCH", "/admin/api-keys/" + quote(key_id, safe=""), _api_key, body, auth="admin", safe=True)


def revoke_api_key(key_id: str) -> Operation[ApiKey]:
    return Operation("POST", f"/admin/api-keys/{quote(key_id, safe='')}/revoke", _api_key, auth="admin", safe=True)


def admin_collections() -> Operation[list[Collection]]:
    return Operation("GET", "/admin/collections", _collections, auth="admin", safe=True)


def delete_collection(name: str) -> Operation[int]:
    # Sent again, it would take rows written in between.
    return Operation("DELETE", "/admin/collections/" + quote(name, safe=""), _deleted, auth="admin")


def batches(items: Sequence[T], size: int = MAX_ITEMS) -> list[Sequence[T]]:
    """The items in requests of at most size each, in order."""
    if size < 1 or size > MAX_ITEMS:
        raise ValueError(f"batch size must be between 1 and {MAX_ITEMS}")
    return [items[i:i + size] for i in range(0, len(items), size)]


Method = TypeVar("Method", bound=Callable[..., Any])


def named_after(method: Method, route: Callable[..., Operation[Any]], client: str) -> Method:
    """method, which runs what route makes, as the client's method of route's name, documentation
    and parameters, so that help() and editors show the route's own signature."""
    signature = inspect.signature(route)
    self = inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)
    method.__name__ = route.__name__
    method.__qualname__ = f"{client}.{route.__name__}"
    method.__doc__ = route.__doc__
    setattr(method, "__signature__", signature.replace(parameters=[self, *signature.parameters.values()],
                                                       return_annotation=inspect.Signature.empty))
    return method
