"""Every refusal comes as the exception of its kind, carrying status, code, message and request id,
each provoked from a real service."""
from __future__ import annotations

import socket
import uuid
from typing import Any, Callable, Iterator

import pytest

from korvane import (ApiError, Client, EmbeddingFailed, Forbidden, InvalidRequest, NotFound, PayloadTooLarge,
                     ServerError, Unauthorized)
from korvane_testing.service import Service, running_service


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@pytest.fixture(scope="module")
def strict_service() -> Iterator[Service]:
    """A service whose provider cannot be reached and whose body bound is 4 KiB."""
    env = {"EMBEDDING_PROVIDER": "llamacpp", "LLAMA_CPP_URL": f"http://127.0.0.1:{closed_port()}",
           "MAX_BODY_BYTES": "4096"}
    with running_service(env) as running:
        yield running


@pytest.fixture(scope="module")
def keyless_service() -> Iterator[Service]:
    """A service started without ADMIN_API_KEY."""
    with running_service({"ADMIN_API_KEY": ""}) as running:
        yield running


def _take_foreign_row(client: Client, service: Service) -> Any:
    row = str(uuid.uuid4())
    with Client(service.base_url, api_key=service.issue_key(["someone_else"])) as owner:
        owner.upsert("not yours", id=row)
    return client.upsert("mine now", id=row)


Call = Callable[[Client, Service], Any]
# (case, the service's fixture, the client's API key: a fresh one, a wrong one or none, the call,
# the exception, its status and code)
CASES: list[tuple[str, str, str | None, Call, type[ApiError], int, str]] = [
    ("blank query", "service", "fresh", lambda c, s: c.search("  ", collection="notes"),
     InvalidRequest, 400, "invalid_request"),
    ("wrong key", "service", "kv_wrong", lambda c, s: c.collections(), Unauthorized, 401, "unauthorized"),
    ("row of other users", "service", "fresh", _take_foreign_row, Forbidden, 403, "forbidden"),
    ("unknown key id", "service", None, lambda c, s: c.update_api_key(str(uuid.uuid4()), label="x"),
     NotFound, 404, "not_found"),
    ("provider unreachable", "strict_service", "fresh", lambda c, s: c.search("q", collection="n"),
     EmbeddingFailed, 400, "embedding_failed"),
    ("body beyond the bound", "strict_service", "fresh",
     lambda c, s: c.upsert("x" * 5000, id=str(uuid.uuid4()), embedding=[0.0]), PayloadTooLarge, 413, "body_too_large"),
    ("no administrator key configured", "keyless_service", None, lambda c, s: c.list_api_keys(),
     ServerError, 500, "admin_key_not_configured"),
]


@pytest.mark.parametrize(("case", "target", "key", "call", "kind", "status", "code"), CASES, ids=[c[0] for c in CASES])
def test_refusal_raises_its_class(case: str, target: str, key: str | None, call: Call, kind: type[ApiError],
                                  status: int, code: str, request: pytest.FixtureRequest) -> None:
    service: Service = request.getfixturevalue(target)
    api_key = service.issue_key(["u_" + uuid.uuid4().hex[:8]]) if key == "fresh" else key
    with Client(service.base_url, api_key=api_key, admin_key=service.admin_key, retries=0) as client:
        with pytest.raises(ApiError) as raised:
            call(client, service)
    error = raised.value
    assert type(error) is kind
    assert (error.status, error.code) == (status, code)
    assert error.message and error.request_id and len(error.request_id) == 32
