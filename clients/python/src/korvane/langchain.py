"""KorvaneVectorStore: a LangChain VectorStore whose documents are chunks of one collection of the
service. The vectors come from the service's own provider, or from a LangChain Embeddings object
on the client when one is given. Filters are the service's filter language, passed through.

Bridges between LangChain's interface and the service: string ids map to row ids (_stored.py);
a search by vector still sends a query text, which the service requires and does not embed when
a vector comes with it; k is at most the service's 50; maximal marginal relevance re-ranks the
service's fetch_k nearest rows on the client, from their stored vectors and the service's scores.
"""
from __future__ import annotations

import uuid
from typing import Any, Iterable, Sequence

from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore

from . import _stored
from .async_client import AsyncClient
from .client import Client
from .types import ChunkInput, Filter, SearchResult

# The service's largest top_k.
MAX_K = 50
# The query text sent with a vector: required by the service, not embedded when a vector is sent.
_VECTOR_QUERY = "vector"
# Every row of a collection has the stamped collection field: a filter that takes them all.
_EVERY_ROW: Filter = {"exists": {"metadata.collection": True}}


class KorvaneVectorStore(VectorStore):
    def __init__(self, *, base_url: str, api_key: str, collection: str = "default",
                 embedding: Embeddings | None = None, client: Client | None = None,
                 async_client: AsyncClient | None = None) -> None:
        self.collection = collection
        self._embedding = embedding
        self._client = client or Client(base_url, api_key=api_key)
        self._async_client = async_client or AsyncClient(base_url, api_key=api_key)

    @property
    def embeddings(self) -> Embeddings | None:
        return self._embedding

    @classmethod
    def from_texts(cls, texts: list[str], embedding: Embeddings, metadatas: list[dict[str, Any]] | None = None, *,
                   ids: list[str] | None = None, **kwargs: Any) -> KorvaneVectorStore:
        store = cls(embedding=embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    # Writing.
    def _chunks(self, texts: Sequence[str], metadatas: Sequence[dict[str, Any]] | None,
                ids: Sequence[str | None] | None, vectors: Sequence[Sequence[float]] | None) -> tuple[list[str], list[ChunkInput]]:
        framework_ids = [i or str(uuid.uuid4()) for i in (ids or [None] * len(texts))]
        chunks: list[ChunkInput] = []
        for n, (text, framework_id) in enumerate(zip(texts, framework_ids)):
            chunk: ChunkInput = {"id": _stored.row_id(self.collection, framework_id), "content": text,
                                 "metadata": _stored.to_row_metadata(metadatas[n] if metadatas else None, framework_id)}
            if vectors is not None:
                chunk["embedding"] = vectors[n]
            chunks.append(chunk)
        return framework_ids, chunks

    def add_texts(self, texts: Iterable[str], metadatas: list[dict[str, Any]] | None = None, *,
                  ids: list[str] | None = None, **kwargs: Any) -> list[str]:
        texts = list(texts)
        vectors = self._embedding.embed_documents(texts) if self._embedding else None
        framework_ids, chunks = self._chunks(texts, metadatas, ids, vectors)
        self._client.upsert_many(chunks, collection=self.collection)
        return framework_ids

    async def aadd_texts(self, texts: Iterable[str], metadatas: list[dict[str, Any]] | None = None, *,
                         ids: list[str] | None = None, **kwargs: Any) -> list[str]:
        texts = list(texts)
        vectors = await self._embedding.aembed_documents(texts) if self._embedding else None
        framework_ids, chunks = self._chunks(texts, metadatas, ids, vectors)
        await self._async_client.upsert_many(chunks, collection=self.collection)
        return framework_ids

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool | None:
        """Removes the documents of the ids, or every document of the collection without ids."""
        if ids is None:
            self._client.delete(collection=self.collection, filter=_EVERY_ROW)
        elif ids:
            self._client.delete_many([_stored.row_id(self.collection, i) for i in ids], collection=self.collection)
        return True

    async def adelete(self, ids: list[str] | None = None, **kwargs: Any) -> bool | None:
        if ids is None:
            await self._async_client.delete(collection=self.collection, filter=_EVERY_ROW)
        elif ids:
            await self._async_client.delete_many([_stored.row_id(self.collection, i) for i in ids],
                                                 collection=self.collection)
        return True

    # Reading.
    def _document(self, row_id: str, content: str, stored: dict[str, Any]) -> Document:
        metadata, framework_id = _stored.from_row_metadata(stored, row_id)
        return Document(page_content=content, metadata=metadata, id=framework_id)

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        rows = self._client.get_many([_stored.row_id(self.collection, i) for i in ids], collection=self.collection)
        return [self._document(r.id, r.content, r.metadata) for r in rows]

    async def aget_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        rows = await self._async_client.get_many([_stored.row_id(self.collection, i) for i in ids],
                                                 collection=self.collection)
        return [self._document(r.id, r.content, r.metadata) for r in rows]

    def _search_args(self, k: int, filter: Filter | None) -> dict[str, Any]:
        if not 1 <= k <= MAX_K:
            raise ValueError(f"k must be between 1 and {MAX_K}")
        return {"collection": self.collection, "top_k": k, "filter": filter}

    def _scored(self, results: list[SearchResult]) -> list[tuple[Document, float]]:
        return [(self._document(r.id, r.content, r.metadata), r.score) for r in results]

    def _query_vector(self, query: str) -> list[float] | None:
        return self._embedding.embed_query(query) if self._embedding else None

    async def _aquery_vector(self, query: str) -> list[float] | None:
        return await self._embedding.aembed_query(query) if self._embedding else None

    def similarity_search_with_score(self, query: str, k: int = 4, filter: Filter | None = None,
                                     **kwargs: Any) -> list[tuple[Document, float]]:
        """The k nearest documents with the service's score, cosine similarity (1 is closest)."""
        return self._scored(self._client.search(query, query_embedding=self._query_vector(query),
                                                **self._search_args(k, filter)))

    async def asimilarity_search_with_score(self, query: str, k: int = 4, filter: Filter | None = None,
                                            **kwargs: Any) -> list[tuple[Document, float]]:
        vector = await self._aquery_vector(query)
        return self._scored(await self._async_client.search(query, query_embedding=vector,
                                                            **self._search_args(k, filter)))

    def similarity_search(self, query: str, k: int = 4, filter: Filter | None = None, **kwargs: Any) -> list[Document]:
        return [d for d, _ in self.similarity_search_with_score(query, k, filter)]

    async def asimilarity_search(self, query: str, k: int = 4, filter: Filter | None = None,
                                 **kwargs: Any) -> list[Document]:
        return [d for d, _ in await self.asimilarity_search_with_score(query, k, filter)]

    def similarity_search_by_vector(self, embedding: list[float], k: int = 4, filter: Filter | None = None,
                                    **kwargs: Any) -> list[Document]:
        results = self._client.search(_VECTOR_QUERY, query_embedding=embedding, **self._search_args(k, filter))
        return [d for d, _ in self._scored(results)]

    async def asimilarity_search_by_vector(self, embedding: list[float], k: int = 4, filter: Filter | None = None,
                                           **kwargs: Any) -> list[Document]:
        results = await self._async_client.search(_VECTOR_QUERY, query_embedding=embedding,
                                                  **self._search_args(k, filter))
        return [d for d, _ in self._scored(results)]

    def _select_relevance_score_fn(self) -> Any:
        return lambda score: score  # already a similarity in [-1, 1], 1 the closest

    def _mmr(self, results: list[SearchResult], vectors: dict[str, list[float]], k: int,
             lambda_mult: float) -> list[Document]:
        found = [r for r in results if r.id in vectors]
        chosen = _stored.maximal_marginal_relevance([r.score for r in found], [vectors[r.id] for r in found], k,
                                                    lambda_mult)
        return [self._document(found[i].id, found[i].content, found[i].metadata) for i in chosen]

    def max_marginal_relevance_search(self, query: str, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
                                      filter: Filter | None = None, **kwargs: Any) -> list[Document]:
        results = self._client.search(query, query_embedding=self._query_vector(query),
                                      **self._search_args(fetch_k, filter))
        rows = self._client.get([r.id for r in results], collection=self.collection, include_embedding=True) \
            if results else []
        return self._mmr(results, {r.id: r.embedding or [] for r in rows}, k, lambda_mult)

    async def amax_marginal_relevance_search(self, query: str, k: int = 4, fetch_k: int = 20,
                                             lambda_mult: float = 0.5, filter: Filter | None = None,
                                             **kwargs: Any) -> list[Document]:
        vector = await self._aquery_vector(query)
        results = await self._async_client.search(query, query_embedding=vector, **self._search_args(fetch_k, filter))
        rows = await self._async_client.get([r.id for r in results], collection=self.collection,
                                            include_embedding=True) if results else []
        return self._mmr(results, {r.id: r.embedding or [] for r in rows}, k, lambda_mult)
