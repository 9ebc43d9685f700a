"""The service's answers as typed records. Each from_json reads one answer's JSON object."""
from __future__ import annotations

import dataclasses
import re
import typing
from dataclasses import dataclass, field
from datetime import datetime
from types import NoneType, UnionType
from typing import Any, Callable, Literal, Mapping, Sequence, TypedDict, TypeVar, Union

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


R = TypeVar("R", bound="Record")


class Record:
    """A record read from the JSON object of its fields' names. A field with a default may be
    absent; a field's type says how its value is read: a time is parsed, a record is read as one,
    a list item by item, and a null list or object is empty."""

    @classmethod
    def from_json(cls: type[R], data: Mapping[str, Any]) -> R:
        return cls(**{name: read(data[name] if required else data.get(name)) for name, read, required in _fields(cls)})


# Each record's fields, with the reader of each field's type, made from its annotations once.
_FIELDS: dict[type[Any], tuple[tuple[str, Callable[[Any], Any], bool], ...]] = {}


def _fields(kind: type[Any]) -> tuple[tuple[str, Callable[[Any], Any], bool], ...]:
    """Each field's name, reader, and whether it must be present."""
    if kind not in _FIELDS:
        hints = typing.get_type_hints(kind)
        _FIELDS[kind] = tuple((f.name, _reader(hints[f.name]),
                               f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING)
                              for f in dataclasses.fields(kind))
    return _FIELDS[kind]


def _as_is(value: Any) -> Any:
    return value


def _reader(hint: Any) -> Callable[[Any], Any]:
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin in (Union, UnionType) and NoneType in args:
        (inner,) = (a for a in args if a is not NoneType)
        read = _reader(inner)
        return lambda value: None if value is None else read(value)
    if hint is datetime:
        return parse_time
    if isinstance(hint, type) and issubclass(hint, Record):
        return hint.from_json
    if origin is list:
        item = _reader(args[0])
        return lambda value: [item(v) for v in value or []]
    if origin is dict:
        return lambda value: value or {}
    return _as_is


class ChunkInput(TypedDict, total=False):
    """One chunk of upsert_batch: content is required, the rest optional."""

    id: str
    content: str
    embedding: Sequence[float]
    metadata: Mapping[str, Any]
    doc_id: str
    chunk_index: int


@dataclass(frozen=True)
class Chunk(Record):
    id: str
    collection: str
    doc_id: str
    chunk_index: int
    content: str
    metadata: dict[str, Any]
    updated_at: datetime
    embedding: list[float] | None = None


@dataclass(frozen=True)
class SearchResult(Record):
    id: str
    collection: str
    content: str
    metadata: dict[str, Any]
    score: float
    vector_rank: int | None = None
    text_rank: int | None = None
    # A reranked search's: the cross-encoder's score (also the score), the first stage's place and score.
    rerank_score: float | None = None
    first_stage_rank: int | None = None
    first_stage_score: float | None = None


@dataclass(frozen=True)
class ChunkRef(Record):
    id: str
    chunk_index: int


@dataclass(frozen=True)
class UpsertResult(Record):
    id: str
    doc_id: str
    updated: bool
    chunks: list[ChunkRef] = field(default_factory=list)


@dataclass(frozen=True)
class DocumentResult(Record):
    doc_id: str
    chunks: int
    ids: list[str]


@dataclass(frozen=True)
class ScrollPage(Record):
    results: list[Chunk]
    next_cursor: str | None


@dataclass(frozen=True)
class Collection(Record):
    name: str
    count: int


@dataclass(frozen=True)
class ApiKey(Record):
    id: str
    label: str
    permissions_users: list[str]
    status: str
    created_at: datetime
    last_used_at: datetime | None = None


@dataclass(frozen=True)
class IssuedKey(Record):
    api_key: str
    key: ApiKey

    def __repr__(self) -> str:  # the key text stays out of logs and tracebacks
        return f"IssuedKey(api_key='***', key={self.key!r})"


@dataclass(frozen=True)
class Health(Record):
    status: str
    timestamp: datetime


@dataclass(frozen=True)
class Readiness(Record):
    status: str
    error: str | None = None
