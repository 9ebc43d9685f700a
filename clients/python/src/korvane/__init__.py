"""Python client of the Korvane API knowledge-base service."""
from .async_client import AsyncClient
from .client import Client
from .errors import (ApiError, EmbeddingFailed, Forbidden, InvalidRequest, KorvaneError, MethodNotAllowed, NotFound,
                     PayloadTooLarge, RateLimited, ServerError, ServiceUnavailable, TransportError, Unauthorized)
from .types import (ApiKey, Chunk, ChunkInput, ChunkRef, Collection, DocumentResult, Health, IssuedKey, Readiness,
                    ScrollPage, SearchResult, UpsertResult)

__all__ = ["AsyncClient", "Client", "ApiError", "EmbeddingFailed", "Forbidden", "InvalidRequest", "KorvaneError",
           "MethodNotAllowed", "NotFound", "PayloadTooLarge", "RateLimited", "ServerError", "ServiceUnavailable",
           "TransportError", "Unauthorized", "ApiKey", "Chunk", "ChunkInput", "ChunkRef", "Collection",
           "DocumentResult", "Health", "IssuedKey", "Readiness", "ScrollPage", "SearchResult", "UpsertResult"]
