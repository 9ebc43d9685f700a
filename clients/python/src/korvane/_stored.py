"""How the framework adapters keep a framework's record in a row of the service: any string id
maps to a row id (a UUID) deterministically, the string itself is kept beside the metadata, and
the fields the service stamps into every row's metadata are hidden again on the way back, while
a caller's own fields of the same names survive."""
from __future__ import annotations

import math
import uuid
from typing import Any, Mapping, Sequence

# The fields the service writes into every row's metadata (they replace a caller's of that name).
SERVICE_FIELDS = ("collection", "permissions")
# The adapter's own fields: the framework's id, and a caller's fields that the service would replace.
ID_FIELD = "_framework_id"
SHADOWED_FIELD = "_framework_shadowed"
_NAMESPACE = uuid.UUID("5b0ee1f5-6c1e-4d0a-9d8e-2f4b8f3c9a61")


def row_id(collection: str, framework_id: str) -> str:
    """The row of a framework id in a collection: the same one on every call and in every process."""
    return str(uuid.uuid5(_NAMESPACE, f"{collection}\x00{framework_id}"))


def to_row_metadata(metadata: Mapping[str, Any] | None, framework_id: str) -> dict[str, Any]:
    stored = {k: v for k, v in (metadata or {}).items() if k not in SERVICE_FIELDS}
    shadowed = {k: (metadata or {})[k] for k in SERVICE_FIELDS if k in (metadata or {})}
    if shadowed:
        stored[SHADOWED_FIELD] = shadowed
    stored[ID_FIELD] = framework_id
    return stored


def from_row_metadata(stored: Mapping[str, Any], fallback_id: str) -> tuple[dict[str, Any], str]:
    """The caller's metadata as it was given, and the framework id (the row id for a row that
    another writer stored)."""
    metadata = {k: v for k, v in stored.items() if k not in SERVICE_FIELDS and k not in (ID_FIELD, SHADOWED_FIELD)}
    metadata.update(stored.get(SHADOWED_FIELD) or {})
    framework_id = stored.get(ID_FIELD)
    return metadata, framework_id if isinstance(framework_id, str) else fallback_id


def cosine(a: Sequence[float], b: Sequence[float]) -> float:
    norm = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return sum(x * y for x, y in zip(a, b)) / norm if norm else 0.0


def maximal_marginal_relevance(relevance: Sequence[float], vectors: Sequence[Sequence[float]], k: int,
                               lambda_mult: float) -> list[int]:
    """Indexes of k candidates, each chosen for its relevance to the query (the service's score)
    less its likeness to those chosen before it."""
    chosen: list[int] = []
    while len(chosen) < min(k, len(vectors)):
        best, best_score = -1, -math.inf
        for i in range(len(vectors)):
            if i in chosen:
                continue
            likeness = max((cosine(vectors[i], vectors[j]) for j in chosen), default=0.0)
            score = lambda_mult * relevance[i] - (1 - lambda_mult) * likeness
            if score > best_score:
                best, best_score = i, score
        chosen.append(best)
    return chosen
