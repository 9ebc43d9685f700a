"""A primary and a hot standby of its own, for the tests of reads served by a standby: two
clusters of scripts/dev-db on free ports, the standby made with pg_basebackup -R. Both are
stopped and removed at the end."""
from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Iterator

from .service import ROOT


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _as_server(*command: str) -> list[str]:
    # The server's programs refuse to run as root; root runs them as postgres, as scripts/dev-db does.
    return ["runuser", "-u", "postgres", "--", *command] if os.getuid() == 0 else list(command)


def url_of(port: int, database: str = "postgres") -> str:
    return f"postgres://postgres@127.0.0.1:{port}/{database}?sslmode=disable"


def _dev_db(verb: str, directory: str, port: int) -> None:
    env = dict(os.environ, KV_DB_DIR=directory, KV_DB_PORT=str(port))
    subprocess.run([str(ROOT / "scripts" / "dev-db"), verb], env=env, check=True, stdout=subprocess.DEVNULL)


@contextmanager
def _cluster(port: int, primary_port: int | None = None) -> Iterator[None]:
    directory = tempfile.mkdtemp(prefix="kv-python-pg-")
    try:
        if primary_port is not None:
            if os.getuid() == 0:
                shutil.chown(directory, "postgres", "postgres")
            bindir = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True, check=True).stdout.strip()
            subprocess.run(_as_server(f"{bindir}/pg_basebackup", "-h", "127.0.0.1", "-p", str(primary_port), "-U",
                                      "postgres", "-D", directory, "-R", "-X", "stream", "-c", "fast"), check=True)
        _dev_db("start", directory, port)
        yield
    finally:
        subprocess.run([str(ROOT / "scripts" / "dev-db"), "stop"], env=dict(os.environ, KV_DB_DIR=directory,
                       KV_DB_PORT=str(port)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(directory, ignore_errors=True)


@dataclass(frozen=True)
class Pair:
    primary_port: int
    standby_port: int


@contextmanager
def primary_and_standby() -> Iterator[Pair]:
    pair = Pair(free_port(), free_port())
    with _cluster(pair.primary_port), _cluster(pair.standby_port, primary_port=pair.primary_port):
        yield pair
