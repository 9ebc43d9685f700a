"""The service's refusals as exceptions, one class per kind, each carrying the answer's status,
code, message and request id."""
from __future__ import annotations


class KorvaneError(Exception):
    """Base of every error this client raises."""


class TransportError(KorvaneError):
    """The service could not be reached, or the connection broke before an answer came."""


class ApiError(KorvaneError):
    """The service answered with a refusal or a failure."""

    def __init__(self, status: int, code: str, message: str, request_id: str | None) -> None:
        super().__init__(f"{status} {code}: {message}" + (f" (request {request_id})" if request_id else ""))
        self.status = status
        self.code = code
        self.message = message
        self.request_id = request_id


class InvalidRequest(ApiError):
    """400 invalid_request: the request breaks the route's rules."""


class EmbeddingFailed(ApiError):
    """400 embedding_failed: the service's embedding provider refused or failed."""


class Unauthorized(ApiError):
    """401: the key is missing or wrong."""


class Forbidden(ApiError):
    """403: the key has no users, or a named row belongs to users it does not carry."""


class NotFound(ApiError):
    """404: no such key or route."""


class MethodNotAllowed(ApiError):
    """405: the route does not serve the method."""


class PayloadTooLarge(ApiError):
    """413: the body is longer than the service's MAX_BODY_BYTES."""


class RateLimited(ApiError):
    """429: the key sent more than its share."""


class ServerError(ApiError):
    """5xx: the service could not answer (a setting is missing, or the database failed)."""


class ServiceUnavailable(ServerError):
    """503: the service is not ready."""


_BY_CODE: dict[str, type[ApiError]] = {"invalid_request": InvalidRequest, "embedding_failed": EmbeddingFailed}
_BY_STATUS: dict[int, type[ApiError]] = {400: InvalidRequest, 401: Unauthorized, 403: Forbidden, 404: NotFound,
                                         405: MethodNotAllowed, 413: PayloadTooLarge, 429: RateLimited,
                                         503: ServiceUnavailable}


def error_for(status: int, code: str, message: str, request_id: str | None) -> ApiError:
    """The exception of an answer: by its code where the code tells the kind, else by its status."""
    kind = _BY_CODE.get(code) or _BY_STATUS.get(status) or (ServerError if status >= 500 else ApiError)
    return kind(status, code, message, request_id)
