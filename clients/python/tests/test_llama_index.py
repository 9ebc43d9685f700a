"""KorvaneVectorStore for LlamaIndex end to end: documents indexed through VectorStoreIndex,
retrieved with and without filters and in each query mode, deleted by ref_doc_id."""
from __future__ import annotations

import math
import re
import secrets
import zlib
from typing import Any

import pytest
from llama_index.core import Document, StorageContext, VectorStoreIndex
from llama_index.core.base.embeddings.base import BaseEmbedding
from llama_index.core.vector_stores.types import (FilterCondition, FilterOperator, MetadataFilter, MetadataFilters,
                                                  VectorStoreQuery, VectorStoreQueryMode)

from korvane.llama_index import KorvaneVectorStore
from korvane_testing.service import DIM, Service


class WordHashEmbedding(BaseEmbedding):
    """Each word hashed into one of DIM buckets: texts that share words come out close."""

    def _vector(self, text: str) -> list[float]:
        vector = [0.0] * DIM
        for word in re.findall(r"\w+", text.lower()):
            vector[zlib.crc32(word.encode()) % DIM] += 1.0
        norm = math.sqrt(sum(x * x for x in vector)) or 1.0
        return [x / norm for x in vector]

    def _get_query_embedding(self, query: str) -> list[float]:
        return self._vector(query)

    async def _aget_query_embedding(self, query: str) -> list[float]:
        return self._vector(query)

    def _get_text_embedding(self, text: str) -> list[float]:
        return self._vector(text)


DOCUMENTS = [
    Document(id_="pump", text="The pump needs oil every month.", metadata={"kind": "pump", "year": 2022, "tags": ["oil"]}),
    Document(id_="valve", text="Valves open clockwise.", metadata={"kind": "valve", "year": 2023, "tags": ["water"]}),
    Document(id_="filter", text="Filters last a year.", metadata={"kind": "filter", "year": 2024, "tags": ["water"]}),
]


@pytest.fixture
def indexed(service: Service, api_key: str) -> tuple[KorvaneVectorStore, VectorStoreIndex]:
    store = KorvaneVectorStore(base_url=service.base_url, api_key=api_key, collection="li_" + secrets.token_hex(4))
    index = VectorStoreIndex.from_documents(DOCUMENTS, storage_context=StorageContext.from_defaults(vector_store=store),
                                            embed_model=WordHashEmbedding())
    return store, index


def _docs(nodes: list[Any]) -> set[str]:
    return {n.node.ref_doc_id for n in nodes}


def test_retrieves_nearest_then_deletes_by_ref_doc_id(indexed: tuple[KorvaneVectorStore, VectorStoreIndex]) -> None:
    store, index = indexed
    [hit] = index.as_retriever(similarity_top_k=1).retrieve("how often does the pump need oil")
    assert (hit.node.ref_doc_id, hit.node.get_content(), hit.node.metadata["year"]) == \
        ("pump", "The pump needs oil every month.", 2022)
    store.delete("pump")
    assert _docs(index.as_retriever(similarity_top_k=3).retrieve("pump oil")) == {"valve", "filter"}


def F(key: str, value: Any, operator: FilterOperator = FilterOperator.EQ) -> MetadataFilter:
    return MetadataFilter(key=key, value=value, operator=operator)


FILTERS = [
    ("==", MetadataFilters(filters=[F("kind", "valve")]), {"valve"}),
    ("!=", MetadataFilters(filters=[F("kind", "valve", FilterOperator.NE)]), {"pump", "filter"}),
    (">", MetadataFilters(filters=[F("year", 2022, FilterOperator.GT)]), {"valve", "filter"}),
    (">=", MetadataFilters(filters=[F("year", 2023, FilterOperator.GTE)]), {"valve", "filter"}),
    ("<", MetadataFilters(filters=[F("year", 2023, FilterOperator.LT)]), {"pump"}),
    ("<=", MetadataFilters(filters=[F("year", 2023, FilterOperator.LTE)]), {"pump", "valve"}),
    ("in", MetadataFilters(filters=[F("kind", ["pump", "filter"], FilterOperator.IN)]), {"pump", "filter"}),
    ("nin", MetadataFilters(filters=[F("kind", ["pump", "filter"], FilterOperator.NIN)]), {"valve"}),
    ("text_match", MetadataFilters(filters=[F("kind", "alv", FilterOperator.TEXT_MATCH)]), {"valve"}),
    ("contains", MetadataFilters(filters=[F("tags", "water", FilterOperator.CONTAINS)]), {"valve", "filter"}),
    ("and", MetadataFilters(filters=[F("tags", "water", FilterOperator.CONTAINS), F("year", 2024)]), {"filter"}),
    ("or", MetadataFilters(filters=[F("kind", "pump"), F("year", 2024)], condition=FilterCondition.OR),
     {"pump", "filter"}),
    ("nested", MetadataFilters(filters=[F("year", 2022, FilterOperator.GT), MetadataFilters(
        filters=[F("kind", "pump"), F("kind", "valve")], condition=FilterCondition.OR)]), {"valve"}),
]


@pytest.mark.parametrize(("case", "filters", "expected"), FILTERS, ids=[c[0] for c in FILTERS])
def test_metadata_filters_select_as_in_llama_index(case: str, filters: MetadataFilters, expected: set[str],
                                                   indexed: tuple[KorvaneVectorStore, VectorStoreIndex]) -> None:
    _, index = indexed
    assert _docs(index.as_retriever(similarity_top_k=3, filters=filters).retrieve("anything")) == expected


@pytest.mark.parametrize("mode", [VectorStoreQueryMode.TEXT_SEARCH, VectorStoreQueryMode.HYBRID])
async def test_text_and_hybrid_modes(mode: VectorStoreQueryMode,
                                     indexed: tuple[KorvaneVectorStore, VectorStoreIndex]) -> None:
    store, _ = indexed
    query = VectorStoreQuery(query_str="valves", query_embedding=WordHashEmbedding()._vector("valves"),
                             similarity_top_k=2, mode=mode)
    found = await store.aquery(query)
    assert found.nodes[0].ref_doc_id == "valve" and found.ids == [n.node_id for n in found.nodes]


def test_unsupported_filters_are_refused_before_sending(indexed: tuple[KorvaneVectorStore, VectorStoreIndex]) -> None:
    store, _ = indexed
    with pytest.raises(ValueError, match="not supported"):
        store.query(VectorStoreQuery(query_embedding=[1.0] * DIM, filters=MetadataFilters(
            filters=[F("tags", ["oil"], FilterOperator.ANY)])))
