"""The built service as a child process on a fresh database, for the Python tests.

The binary comes from KV_SERVICE_BINARY (default build/src/korvane-api), the database server from
KV_TEST_DATABASE_URL, as for the C++ integration tests (scripts/dev-db url). Each service gets a
database of its own with the chunk table of db/schema.sql, and the local embedder, so no other
process is needed; the database is dropped when the service stops.
"""
from __future__ import annotations

import os
import re
import secrets
import shutil
import subprocess
import threading
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator
from contextlib import contextmanager

import httpx

ROOT = Path(__file__).resolve().parents[3]
ADMIN_KEY = "admin-secret"
DIM = 64


def psql() -> str:
    return shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql"


def _server_url() -> str:
    url = os.environ.get("KV_TEST_DATABASE_URL", "")
    if not url:
        raise RuntimeError("KV_TEST_DATABASE_URL is not set (export KV_TEST_DATABASE_URL=$(scripts/dev-db url))")
    return url


def _for_database(server: str, name: str) -> str:
    parts = urllib.parse.urlsplit(server)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


def _psql_run(url: str, *args: str) -> None:
    subprocess.run([psql(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, *args], check=True,
                   stdout=subprocess.DEVNULL)


@contextmanager
def fresh_database(dim: int = DIM, server: str | None = None) -> Iterator[str]:
    """A database of its own on the server (default KV_TEST_DATABASE_URL's) with the chunk table."""
    server = server or _server_url()
    name = "py_" + secrets.token_hex(6)
    _psql_run(server, "-c", f"CREATE DATABASE {name}")
    try:
        url = _for_database(server, name)
        _psql_run(url, "-v", f"dim={dim}", "-f", str(ROOT / "db" / "schema.sql"))
        yield url
    finally:
        _psql_run(server, "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@dataclass
class Service:
    base_url: str
    admin_key: str
    process: subprocess.Popen[bytes]
    log_lines: list[str] = field(default_factory=list)

    def issue_key(self, users: list[str], label: str = "tests") -> str:
        """A new API key for the users; its text."""
        answer = httpx.post(f"{self.base_url}/admin/api-keys", headers={"X-ADMIN-API-KEY": self.admin_key},
                            json={"label": label, "permissions_users": users}, timeout=30)
        answer.raise_for_status()
        return str(answer.json()["api_key"])


def _read_log(service: Service, stream: "subprocess.IO[bytes]", port_found: threading.Event) -> None:
    for raw in stream:
        line = raw.decode(errors="replace").rstrip("\n")
        service.log_lines.append(line)
        if "Korvane API listening on :" in line:
            port_found.set()


@contextmanager
def running_service(env: dict[str, str] | None = None, dim: int = DIM, server: str | None = None) -> Iterator[Service]:
    """The service on a free port of 127.0.0.1's, with the local embedder of dim dimensions, on a
    fresh database of the server's (default KV_TEST_DATABASE_URL's). DATABASE_READ_URL, when env
    has one, names a server: the fresh database's name is put into it."""
    binary = os.environ.get("KV_SERVICE_BINARY", str(ROOT / "build" / "src" / "korvane-api"))
    with fresh_database(dim, server) as database:
        child_env = {k: v for k, v in os.environ.items() if k in ("PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        child_env.update({"PORT": "0", "ADMIN_API_KEY": ADMIN_KEY, "DATABASE_URL": database,
                          "EMBEDDING_PROVIDER": "local", "EMBEDDING_DIM": str(dim)})
        child_env.update(env or {})
        if "DATABASE_READ_URL" in child_env:
            name = urllib.parse.urlsplit(database).path
            child_env["DATABASE_READ_URL"] = urllib.parse.urlunsplit(
                urllib.parse.urlsplit(child_env["DATABASE_READ_URL"])._replace(path=name))
        process = subprocess.Popen([binary], env=child_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        service = Service("", ADMIN_KEY, process)
        port_found = threading.Event()
        assert process.stderr is not None
        reader = threading.Thread(target=_read_log, args=(service, process.stderr, port_found), daemon=True)
        reader.start()
        try:
            # Generous: a start under the sanitizers on a busy 2-core machine.
            if not port_found.wait(60):
                raise RuntimeError("the service did not start:\n" + "\n".join(service.log_lines))
            port = next(m.group(1) for line in service.log_lines
                        if (m := re.search(r"Korvane API listening on :(\d+)", line)))
            service.base_url = f"http://127.0.0.1:{port}"
            yield service
        finally:
            process.terminate()
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            reader.join(5)
        # A sanitizer report ends the process with a failure status; a clean stop exits 0.
        if process.returncode != 0:
            raise RuntimeError(f"the service exited with {process.returncode}:\n" + "\n".join(service.log_lines[-50:]))
