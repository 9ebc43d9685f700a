"""Schemathesis against the live service: every operation of /openapi.json, with an API key that
carries users and the administrator key, a bounded number of generated requests each. Its checks
stand for: no 5xx, every answer's status documented for its operation, every body and header as
the document says."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from korvane_testing.service import running_service

# Cases per operation and phase, and the seed: the same cases every run unless set otherwise (the
# output names the seed of a failing run). 50 cases took 15 s of a busy 15-core machine.
MAX_EXAMPLES = os.environ.get("KV_SCHEMATHESIS_EXAMPLES", "50")
SEED = os.environ.get("KV_SCHEMATHESIS_SEED", "1")
CONFIG = Path(__file__).with_name("schemathesis.toml")


def test_schemathesis_finds_nothing(tmp_path: Path) -> None:
    # A reranker that cannot load, without a download: a generated search with rerank gets its
    # documented 503 at once.
    with running_service({"RERANK_MODEL": "./no-such-reranker", "HF_HUB_OFFLINE": "1"}) as service:
        api_key = service.issue_key(["alice"])
        command = [str(Path(sys.executable).with_name("schemathesis")), "--config-file", str(CONFIG), "run",
                   service.base_url + "/openapi.json", "--url", service.base_url, "--max-examples", MAX_EXAMPLES,
                   "--seed", SEED, "--workers", "2", "--no-color"]
        env = dict(os.environ, KV_API_KEY=api_key, KV_ADMIN_API_KEY=service.admin_key)
        # In a folder of its own: Schemathesis keeps a cache in the working directory.
        run = subprocess.run(command, capture_output=True, text=True, timeout=900, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]
