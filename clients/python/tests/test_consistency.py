"""The consistency token carried from a client's writes to its later reads, with a standby that
is behind: the client's own reads see its writes, a client without the token reads the standby."""
from __future__ import annotations

import subprocess
import uuid
from typing import Iterator

import pytest

from korvane import AsyncClient, Client
from korvane_testing.replication import Pair, primary_and_standby, url_of
from korvane_testing.service import DIM, Service, psql, running_service


@pytest.fixture(scope="module")
def pair() -> Iterator[Pair]:
    with primary_and_standby() as started:
        yield started


@pytest.fixture(scope="module")
def scaled_service(pair: Pair) -> Iterator[Service]:
    with running_service({"DATABASE_READ_URL": url_of(pair.standby_port), "READ_WAIT_MS": "200"},
                         server=url_of(pair.primary_port)) as running:
        yield running


def _replay(pair: Pair, action: str) -> None:
    subprocess.run([psql(), "-X", "-q", "-d", url_of(pair.standby_port), "-c", f"SELECT pg_wal_replay_{action}()"],
                   check=True, stdout=subprocess.DEVNULL)


async def test_token_carried_from_write_to_read(pair: Pair, scaled_service: Service) -> None:
    api_key = scaled_service.issue_key(["reader"])
    row = str(uuid.uuid4())
    _replay(pair, "pause")
    try:
        with Client(scaled_service.base_url, api_key=api_key) as writer, \
                Client(scaled_service.base_url, api_key=api_key) as stranger:
            writer.upsert("written while the standby waits", id=row, embedding=[1.0] * DIM)
            assert writer.consistency_token
            assert [c.id for c in writer.get([row])] == [row]
            assert stranger.get([row]) == []  # the standby has not replayed the write
        async with AsyncClient(scaled_service.base_url, api_key=api_key) as writer_async:
            other = str(uuid.uuid4())
            await writer_async.upsert_batch([{"id": other, "content": "async", "embedding": [1.0] * DIM}])
            assert [c.id for c in await writer_async.get([other])] == [other]
    finally:
        _replay(pair, "resume")
