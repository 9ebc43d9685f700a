"""What the sync and async clients share around sending: the headers of an operation, the
consistency token, the reading of an answer or a refusal, and when and how long to wait before
sending a safe call again."""
from __future__ import annotations

import random
from typing import Any, TypeVar

import httpx

from ._operations import Operation
from .errors import ApiError, error_for

T = TypeVar("T")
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

    def send_again(self, operation: Operation[Any], attempt: int, response: httpx.Response | None) -> bool:
        """Whether a safe call is to be sent again after a broken connection (no response) or a 503."""
        if not operation.safe or attempt >= self.retries:
            return False
        return response is None or (response.status_code == 503 and 503 not in operation.answers)

    def delay(self, attempt: int) -> float:
        """Exponential backoff with full jitter, so that many clients do not return at once."""
        return random.uniform(0, self.backoff * (2 ** attempt))

    def outcome(self, operation: Operation[T], response: httpx.Response) -> T:
        token = response.headers.get(CONSISTENCY_TOKEN)
        if token:
            self._keep_later(token)
        if response.status_code in operation.answers:
            return operation.decode(response)
        raise self._refusal(response)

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
