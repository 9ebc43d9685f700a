"""examples/ingest_and_ask.py as a user runs it, against the running service."""
from __future__ import annotations

import subprocess
import sys

from korvane import Client
from korvane_testing.service import ROOT, Service


def test_ingest_and_ask_finds_the_file_that_answers(service: Service, api_key: str) -> None:
    command = [sys.executable, str(ROOT / "examples" / "ingest_and_ask.py"), "--url", service.base_url,
               "--api-key", api_key, "--top-k", "1", str(ROOT / "examples" / "notes"),
               "how many working days do refunds take", "who approves trips abroad"]
    for _ in range(2):  # a second run replaces the documents
        run = subprocess.run(command, capture_output=True, text=True, timeout=120, check=True)
    lines = run.stdout.splitlines()
    assert lines[0] == "ingested 3 files into notes"
    assert lines[2].split()[0] == "refunds.txt" and lines[4].split()[0] == "travel.txt", run.stdout
    with Client(service.base_url, api_key=api_key) as client:
        assert {c.name: c.count for c in client.collections()} == {"notes": 3}
