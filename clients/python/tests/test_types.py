"""Reading answers into records, by each field's type: what the service may leave null or out."""
from __future__ import annotations

from datetime import datetime, timezone
from typing import Any

import pytest

from korvane import ApiKey, Chunk, ChunkRef, IssuedKey, ScrollPage, UpsertResult

WHEN = "2026-03-04T05:06:07.123456789Z"
AT = datetime(2026, 3, 4, 5, 6, 7, 123456, tzinfo=timezone.utc)
CHUNK = {"id": "c1", "collection": "docs", "doc_id": "d1", "chunk_index": 0, "content": "text", "metadata": None,
         "updated_at": WHEN}
KEY = {"id": "k1", "label": "ops", "permissions_users": None, "status": "active", "created_at": WHEN,
       "last_used_at": None}


@pytest.mark.parametrize("kind, data, expected", [
    # A null object is empty, an absent optional field its default, a time parsed to microseconds.
    (Chunk, CHUNK, Chunk("c1", "docs", "d1", 0, "text", {}, AT)),
    (Chunk, {**CHUNK, "metadata": {"a": 1}, "embedding": [0.5]}, Chunk("c1", "docs", "d1", 0, "text", {"a": 1}, AT,
                                                                       [0.5])),
    # Records within records and lists of them; an absent or null list is empty.
    (ScrollPage, {"results": [CHUNK], "next_cursor": None}, ScrollPage([Chunk("c1", "docs", "d1", 0, "text", {}, AT)],
                                                                       None)),
    (UpsertResult, {"id": "c1", "doc_id": "d1", "updated": True}, UpsertResult("c1", "d1", True, [])),
    (UpsertResult, {"id": "c1", "doc_id": "d1", "updated": False, "chunks": [{"id": "c2", "chunk_index": 1}]},
     UpsertResult("c1", "d1", False, [ChunkRef("c2", 1)])),
    (IssuedKey, {"api_key": "secret", "key": {**KEY, "last_used_at": WHEN}},
     IssuedKey("secret", ApiKey("k1", "ops", [], "active", AT, AT))),
    (ApiKey, KEY, ApiKey("k1", "ops", [], "active", AT, None)),
])
def test_record_read_by_field_types(kind: Any, data: dict[str, Any], expected: Any) -> None:
    assert kind.from_json(data) == expected


def test_record_missing_a_required_field_is_refused() -> None:
    with pytest.raises(KeyError, match="content"):
        Chunk.from_json({k: v for k, v in CHUNK.items() if k != "content"})
    with pytest.raises(KeyError, match="next_cursor"):
        ScrollPage.from_json({"results": []})
