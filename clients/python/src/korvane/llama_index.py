"""KorvaneVectorStore: a LlamaIndex vector store (for VectorStoreIndex) whose nodes are chunks of
one collection of the service. A node's id maps to a row id and its ref_doc_id to the service's
doc_id (_stored.py), so deleting a document is the service's delete by doc_id. MetadataFilters
become the service's filter language; the query modes default, text_search (or sparse) and
hybrid become the service's vector, text and hybrid searches. A node without an embedding is
embedded by the service's provider."""
from __future__ import annotations

from typing import Any, Sequence

from llama_index.core.schema import BaseNode, MetadataMode
from llama_index.core.vector_stores.types import (BasePydanticVectorStore, FilterCondition, FilterOperator,
                                                  MetadataFilters, VectorStoreQuery, VectorStoreQueryMode,
                                                  VectorStoreQueryResult)
from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict
from pydantic import PrivateAttr

from . import _stored
from .async_client import AsyncClient
from .client import Client
from .types import ChunkInput, Filter, SearchMode, SearchResult

_OPERATORS = {FilterOperator.EQ: "eq", FilterOperator.NE: "ne", FilterOperator.GT: "gt", FilterOperator.GTE: "gte",
              FilterOperator.LT: "lt", FilterOperator.LTE: "lte", FilterOperator.IN: "in", FilterOperator.NIN: "nin",
              # The service's contains of a string: a substring, ignoring case.
              FilterOperator.TEXT_MATCH: "contains", FilterOperator.TEXT_MATCH_INSENSITIVE: "contains"}
_MODES: dict[VectorStoreQueryMode, SearchMode] = {
    VectorStoreQueryMode.DEFAULT: "vector", VectorStoreQueryMode.TEXT_SEARCH: "text",
    VectorStoreQueryMode.SPARSE: "text", VectorStoreQueryMode.HYBRID: "hybrid"}
# The query text sent with a vector alone: required by the service, not embedded when a vector is sent.
_VECTOR_QUERY = "vector"


def translate_filters(filters: MetadataFilters) -> Filter:
    """MetadataFilters in the service's filter language; an operator it lacks is refused here."""
    if filters.condition not in (FilterCondition.AND, FilterCondition.OR, None):
        raise ValueError(f"filter condition {filters.condition} is not supported")
    nodes: list[Filter] = []
    for item in filters.filters:
        if isinstance(item, MetadataFilters):
            nodes.append(translate_filters(item))
            continue
        if item.operator == FilterOperator.CONTAINS:
            nodes.append({"contains": {"metadata." + item.key: [item.value]}})  # a list holding the value
        elif item.operator in _OPERATORS:
            nodes.append({_OPERATORS[item.operator]: {"metadata." + item.key: item.value}})
        else:
            raise ValueError(f"filter operator {item.operator} is not supported")
    return {"or" if filters.condition == FilterCondition.OR else "and": nodes}


class KorvaneVectorStore(BasePydanticVectorStore):
    stores_text: bool = True
    _collection: str = PrivateAttr()
    _client: Client = PrivateAttr()
    _async_client: AsyncClient = PrivateAttr()

    def __init__(self, *, base_url: str, api_key: str, collection: str = "default", client: Client | None = None,
                 async_client: AsyncClient | None = None) -> None:
        super().__init__(stores_text=True)
        self._collection = collection
        self._client = client or Client(base_url, api_key=api_key)
        self._async_client = async_client or AsyncClient(base_url, api_key=api_key)

    @property
    def client(self) -> Client:
        return self._client

    @property
    def collection(self) -> str:
        return self._collection

    def _chunks(self, nodes: Sequence[BaseNode]) -> list[ChunkInput]:
        chunks: list[ChunkInput] = []
        for node in nodes:
            chunk: ChunkInput = {
                "id": _stored.row_id(self.collection, node.node_id),
                "content": node.get_content(metadata_mode=MetadataMode.NONE),
                "metadata": _stored.to_row_metadata(node_to_metadata_dict(node, remove_text=True), node.node_id)}
            if node.ref_doc_id:
                chunk["doc_id"] = _stored.row_id(self.collection, node.ref_doc_id)
            if node.embedding is not None:
                chunk["embedding"] = node.embedding
            chunks.append(chunk)
        return chunks

    def add(self, nodes: Sequence[BaseNode], **kwargs: Any) -> list[str]:
        self._client.upsert_many(self._chunks(nodes), collection=self.collection)
        return [node.node_id for node in nodes]

    async def async_add(self, nodes: Sequence[BaseNode], **kwargs: Any) -> list[str]:
        await self._async_client.upsert_many(self._chunks(nodes), collection=self.collection)
        return [node.node_id for node in nodes]

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        self._client.delete(collection=self.collection, doc_id=_stored.row_id(self.collection, ref_doc_id))

    async def adelete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        await self._async_client.delete(collection=self.collection,
                                        doc_id=_stored.row_id(self.collection, ref_doc_id))

    def _search_args(self, query: VectorStoreQuery) -> dict[str, Any]:
        if query.mode not in _MODES:
            raise ValueError(f"query mode {query.mode} is not supported")
        mode = _MODES[query.mode]
        text = query.query_str or (_VECTOR_QUERY if mode == "vector" else None)
        if not text:
            raise ValueError(f"query mode {query.mode} needs query_str")
        return {"query": text, "collection": self.collection, "top_k": query.similarity_top_k, "mode": mode,
                "query_embedding": query.query_embedding if mode != "text" else None,
                "filter": translate_filters(query.filters) if query.filters else None}

    def _result(self, results: list[SearchResult]) -> VectorStoreQueryResult:
        nodes: list[BaseNode] = []
        for r in results:
            metadata, _ = _stored.from_row_metadata(r.metadata, r.id)
            nodes.append(metadata_dict_to_node(metadata, text=r.content))
        return VectorStoreQueryResult(nodes=nodes, similarities=[r.score for r in results],
                                      ids=[n.node_id for n in nodes])

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        args = self._search_args(query)
        return self._result(self._client.search(args.pop("query"), **args))

    async def aquery(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        args = self._search_args(query)
        return self._result(await self._async_client.search(args.pop("query"), **args))
