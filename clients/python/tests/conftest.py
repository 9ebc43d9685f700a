"""The client's tests run against the built service (tests/python/korvane_testing): one service
for the module, and a fresh key with users of its own for each test, so tests do not see each
other's rows."""
from __future__ import annotations

import asyncio
import secrets
from typing import Any, Callable, Iterator

import pytest

from korvane import AsyncClient, Client
from korvane_testing.service import Service, running_service


@pytest.fixture(scope="module")
def service() -> Iterator[Service]:
    with running_service() as running:
        yield running


@pytest.fixture
def api_key(service: Service) -> str:
    return service.issue_key(["user_" + secrets.token_hex(4)])


class BlockingAsyncClient:
    """An AsyncClient driven to completion call by call, so that one test body runs both clients:
    every method runs on the client's own event loop, and an async iterator is read into a list."""

    def __init__(self, client: AsyncClient, loop: asyncio.AbstractEventLoop) -> None:
        self._client = client
        self._loop = loop

    def __getattr__(self, name: str) -> Callable[..., Any]:
        method = getattr(self._client, name)
        if not callable(method):
            return method  # type: ignore[no-any-return]

        def call(*args: Any, **kwargs: Any) -> Any:
            result = method(*args, **kwargs)
            if hasattr(result, "__aiter__"):
                async def collect() -> list[Any]:
                    return [item async for item in result]
                return iter(self._loop.run_until_complete(collect()))
            return self._loop.run_until_complete(result)
        return call


@pytest.fixture(params=["sync", "async"])
def make_client(request: pytest.FixtureRequest, service: Service) -> Iterator[Callable[..., Any]]:
    """Builds a Client, or an AsyncClient behind BlockingAsyncClient, for the service."""
    made: list[Callable[[], None]] = []
    loop = asyncio.new_event_loop()

    def make(**kwargs: Any) -> Any:
        kwargs.setdefault("admin_key", service.admin_key)
        if request.param == "sync":
            client = Client(service.base_url, **kwargs)
            made.append(client.close)
            return client
        async_client = AsyncClient(service.base_url, **kwargs)
        made.append(lambda: loop.run_until_complete(async_client.close()))
        return BlockingAsyncClient(async_client, loop)

    yield make
    for close in made:
        close()
    loop.close()
