"""Every route through the client against the running service, by Client and by AsyncClient."""
from __future__ import annotations

import uuid
from typing import Any, Callable

import pytest

from korvane import Chunk, IssuedKey, SearchResult
from korvane import _operations as ops
from korvane_testing.service import DIM, Service


def unit(i: int) -> list[float]:
    vector = [0.0] * DIM
    vector[i % DIM] = 1.0
    return vector


def test_knowledge_base_routes(make_client: Callable[..., Any], api_key: str) -> None:
    client = make_client(api_key=api_key)
    assert client.health().status == "ok"
    assert client.ready().status == "ready"
    assert client.openapi()["openapi"] == "3.1.0"

    chunk_id = str(uuid.uuid4())
    first = client.upsert("the pump needs oil", collection="manuals", id=chunk_id, embedding=unit(1),
                          metadata={"kind": "pump", "year": 2024})
    again = client.upsert("the pump needs oil", collection="manuals", id=chunk_id, embedding=unit(1),
                          metadata={"kind": "pump", "year": 2024})
    assert (first.id, first.updated, again.updated) == (chunk_id, False, True)
    split = client.upsert("first part. " * 300, collection="manuals", auto_chunk=True, chunk_size=500)
    assert len(split.chunks) > 1
    batch = client.upsert_batch([{"content": "valves open clockwise", "metadata": {"kind": "valve"}},
                                 {"content": "filters last a year", "metadata": {"kind": "filter"}}],
                                collection="manuals")
    assert len(batch) == 2
    doc_id = str(uuid.uuid4())
    document = client.put_document(doc_id, "Chapter one.\n\nChapter two.", collection="manuals")
    assert (document.doc_id, document.chunks) == (doc_id, len(document.ids))

    [stored] = client.get([chunk_id], collection="manuals", include_embedding=True)
    assert isinstance(stored, Chunk)
    assert (stored.content, stored.metadata["kind"], stored.metadata["year"]) == ("the pump needs oil", "pump", 2024)
    assert stored.embedding is not None and len(stored.embedding) == DIM

    nearest = client.search("pump", collection="manuals", query_embedding=unit(1), top_k=1)
    assert [r.id for r in nearest] == [chunk_id] and isinstance(nearest[0], SearchResult)
    text = client.search("valves", collection="manuals", mode="text")
    assert [r.content for r in text] == ["valves open clockwise"] and text[0].text_rank == 1
    filtered = client.search("anything", collection="manuals", filter={"eq": {"metadata.kind": "filter"}})
    assert [r.content for r in filtered] == ["filters last a year"]

    page = client.scroll_page(collection="manuals", limit=2)
    assert len(page.results) == 2 and page.next_cursor is not None
    assert {c.name: c.count for c in client.collections()}["manuals"] == len(list(client.scroll(collection="manuals")))

    assert client.delete(collection="manuals", ids=[chunk_id]) == 1
    assert client.delete(collection="manuals", doc_id=doc_id) == document.chunks
    assert client.delete(collection="manuals", filter={"eq": {"metadata.kind": "valve"}}) == 1


def test_admin_routes(make_client: Callable[..., Any], service: Service) -> None:
    admin = make_client()
    issued = admin.create_api_key("reports", ["carol"])
    assert isinstance(issued, IssuedKey) and issued.key.permissions_users == ["carol"]
    assert issued.key.id in [k.id for k in admin.list_api_keys()]
    assert admin.update_api_key(issued.key.id, label="renamed").label == "renamed"

    user = make_client(api_key=issued.api_key)
    user.upsert("quarterly numbers", collection="reports_q1", id=str(uuid.uuid4()))
    assert {"name": "reports_q1", "count": 1} in [vars(c) for c in admin.admin_collections()]
    assert admin.delete_collection("reports_q1") == 1
    assert admin.revoke_api_key(issued.key.id).status == "revoked"
    assert "korvane_http_requests_total" in admin.metrics()
    # The key text appears in no representation that a log line or a traceback would show.
    assert issued.api_key not in repr(issued) and issued.api_key not in repr(user)


@pytest.mark.parametrize("rerank, sent", [(None, None), (False, None), (True, True), (40, {"top_n": 40})])
def test_search_sends_rerank_as_the_service_reads_it(rerank: bool | int | None, sent: Any) -> None:
    body = ops.search("q", collection="c", collections=None, top_k=None, filter=None, query_embedding=None, mode=None,
                      min_score=None, rerank=rerank).body
    assert body is not None and body.get("rerank") == sent
