"""What the sync and async clients share around sending: the headers of an operation, the
consistency token, the reading of an answer, a refusal or a lost connection, and when and how long
to wait before sending a safe call again. The clients do only the I/O."""
from __future__ import annotations

import random
from typing import Any, Generic, TypeVar

import httpx

from ._operations import Operation
from .errors import ApiError, TransportError, error_for

T = TypeVar("T")
# What one attempt brought back: the service's answer, or the failure that lost it.
Answer = httpx.Response | httpx.TransportError
CONSISTENCY_TOKEN = "X-Consistency-Token"
DEFAULT_TIMEOUT = httpx.Timeout(30.0, connect=5.0)


def _wal_position(token: str) -> tuple[int, int] | None:
    high, _, low = token.partition("/")
    try:
        return int(high, 16), int(low, 16)
    except ValueError:
        return None


class Core:
    """The state of one client: its keys, its retry policy and the latest consistency token."""

    def __init__(self, *, api_key: str | None, admin_key: str | None, retries: int, backoff: float) -> None:
        if retries < 0 or backoff < 0:
            raise ValueError("retries and backoff must not be negative")
        self._api_key = api_key
        self._admin_key = admin_key
        self.retries = retries
        self.backoff = backoff
        # The latest write's position on the primary, sent with every later request of the client
        # so that a read served by a standby sees the client's own writes.
        self.consistency_token: str | None = None

    def headers(self, operation: Operation[Any]) -> dict[str, str]:
        headers: dict[str, str] = {}
        if operation.auth == "api":
            if self._api_key is None:
                raise ValueError(f"{operation.method} {operation.path} needs the client's api_key")
            headers["X-API-KEY"] = self._api_key
            if self.consistency_token:
                headers[CONSISTENCY_TOKEN] = self.consistency_token
        elif operation.auth == "admin":
            if self._admin_key is None:
                raise ValueError(f"{operation.method} {operation.path} needs the client's admin_key")
            headers["X-ADMIN-API-KEY"] = self._admin_key
        return headers

    def pause(self, operation: Operation[Any], attempt: int, answer: Answer) -> float | None:
        """How long to wait before sending a safe call again after a broken connection or a 503;
        None when the answer is final."""
        if not operation.safe or attempt >= self.retries:
            return None
        if isinstance(answer, httpx.Response) and (answer.status_code != 503 or 503 in operation.answers):
            return None
        # Exponential backoff with full jitter, so that many clients do not return at once.
        return random.uniform(0, self.backoff * (2 ** attempt))

    def outcome(self, operation: Operation[T], answer: Answer) -> T:
        if isinstance(answer, httpx.TransportError):
            raise TransportError(f"{operation.method} {operation.path}: {answer}") from answer
        token = answer.headers.get(CONSISTENCY_TOKEN)
        if token:
            self._keep_later(token)
        if answer.status_code in operation.answers:
            return operation.decode(answer)
        raise self._refusal(answer)

    def _keep_later(self, token: str) -> None:
        current = _wal_position(self.consistency_token) if self.consistency_token else None
        new = _wal_position(token)
        if current is None or (new is not None and new > current):
            self.consistency_token = token

    @staticmethod
    def _refusal(response: httpx.Response) -> ApiError:
        code, message = "", response.reason_phrase
        try:
            body = response.json()
        except ValueError:
            body = None
        if isinstance(body, dict):
            code, message = str(body.get("code", "")), str(body.get("error", message))
        return error_for(response.status_code, code, message, response.headers.get("X-Request-Id"))


H = TypeVar("H", httpx.Client, httpx.AsyncClient)


class ClientBase(Generic[H]):
    """A client of one service. api_key serves the knowledge-base routes, admin_key the admin ones;
    give either or both. Safe calls are sent again up to retries times, after a broken connection
    or a 503, with exponential backoff from backoff seconds."""

    _core: Core
    _http: H

    def __repr__(self) -> str:
        return f"{type(self).__name__}({str(self._http.base_url)!r})"

    @property
    def consistency_token(self) -> str | None:
        """The position of this client's latest write, sent with its later requests."""
        return self._core.consistency_token
