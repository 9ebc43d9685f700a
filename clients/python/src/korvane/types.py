"""The service's answers as typed records. Each from_json reads one answer's JSON object."""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, Literal, Mapping, Sequence, TypedDict

Filter = Mapping[str, Any]
SearchMode = Literal["vector", "text", "hybrid"]


_RFC3339 = re.compile(r"^([^.Zz+]+?)(?:\.(\d+))?([Zz]|[+-]\d\d:\d\d)$")


def parse_time(text: str) -> datetime:
    # The service writes RFC 3339 with up to nine fraction digits; datetime keeps six.
    match = _RFC3339.match(text)
    if not match:
        raise ValueError(f"not an RFC 3339 time: {text!r}")
    whole, fraction, zone = match.groups()
    zone = "+00:00" if zone in ("Z", "z") else zone
    return datetime.fromisoformat(whole + (f".{fraction[:6]:0<6}" if fraction else "") + zone)


class ChunkInput(TypedDict, total=False):
    """One chunk of upsert_batch: content is required, the rest optional."""

    id: str
    content: str
    embedding: Sequence[float]
    metadata: Mapping[str, Any]
    doc_id: str
    chunk_index: int


@dataclass(frozen=True)
class Chunk:
    id: str
    collection: str
    doc_id: str
    chunk_index: int
    content: str
    metadata: dict[str, Any]
    updated_at: datetime
    embedding: list[float] | None = None

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> Chunk:
        return cls(data["id"], data["collection"], data["doc_id"], data["chunk_index"], data["content"],
                   data["metadata"] or {}, parse_time(data["updated_at"]), data.get("embedding"))


@dataclass(frozen=True)
class SearchResult:
    id: str
    collection: str
    content: str
    metadata: dict[str, Any]
    score: float
    vector_rank: int | None = None
    text_rank: int | None = None

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> SearchResult:
        return cls(data["id"], data["collection"], data["content"], data["metadata"] or {}, data["score"],
                   data.get("vector_rank"), data.get("text_rank"))


@dataclass(frozen=True)
class ChunkRef:
    id: str
    chunk_index: int


@dataclass(frozen=True)
class UpsertResult:
    id: str
    doc_id: str
    updated: bool
    chunks: list[ChunkRef] = field(default_factory=list)

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> UpsertResult:
        chunks = [ChunkRef(c["id"], c["chunk_index"]) for c in data.get("chunks") or []]
        return cls(data["id"], data["doc_id"], data["updated"], chunks)


@dataclass(frozen=True)
class DocumentResult:
    doc_id: str
    chunks: int
    ids: list[str]

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> DocumentResult:
        return cls(data["doc_id"], data["chunks"], list(data["ids"]))


@dataclass(frozen=True)
class ScrollPage:
    results: list[Chunk]
    next_cursor: str | None

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> ScrollPage:
        return cls([Chunk.from_json(r) for r in data["results"]], data["next_cursor"])


@dataclass(frozen=True)
class Collection:
    name: str
    count: int


@dataclass(frozen=True)
class ApiKey:
    id: str
    label: str
    permissions_users: list[str]
    status: str
    created_at: datetime
    last_used_at: datetime | None = None

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> ApiKey:
        last = data.get("last_used_at")
        return cls(data["id"], data["label"], list(data["permissions_users"] or []), data["status"],
                   parse_time(data["created_at"]), parse_time(last) if last else None)


@dataclass(frozen=True)
class IssuedKey:
    api_key: str
    key: ApiKey

    def __repr__(self) -> str:  # the key text stays out of logs and tracebacks
        return f"IssuedKey(api_key='***', key={self.key!r})"


@dataclass(frozen=True)
class Health:
    status: str
    timestamp: datetime


@dataclass(frozen=True)
class Readiness:
    status: str
    error: str | None = None
