"""The Python blocks of the README's "Clients" section, run as printed against the running service
(only the address and KEY are the test's own), so that the quick starts cannot drift."""
from __future__ import annotations

from korvane_testing.service import ROOT, Service
from test_llama_index import WordHashEmbedding


def test_quick_starts_run_as_printed(service: Service, api_key: str) -> None:
    section = (ROOT / "README.md").read_text().split("\n## Clients\n")[1].split("\n## ")[0]
    blocks = [block.split("```")[0] for block in section.split("```python\n")[1:]]
    assert len(blocks) == 3
    for block in blocks:
        exec(block.replace("http://localhost:8080", service.base_url),  # noqa: S102 - the README's own code
             {"KEY": api_key, "embed_model": WordHashEmbedding()})
