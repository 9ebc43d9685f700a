"""What the service's source declares, read from it: the JSON records (src/**, jsonName and
json::field), the route table (src/main.cpp) and the refusals (writeError or frame::refuse with a
fixed status and code). The document is checked against these, so a field, route or code added on one side only
fails with its name."""
from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
# The records of outbound calls (the embedding providers' wire formats) and of the file
# extraction process's answer to the service (its own child) are not part of the API.
OUTBOUND = ("src/embedding/", "src/chunking/", "src/files/")


@dataclass(frozen=True)
class Record:
    name: str
    fields: tuple[str, ...]
    source: str


def _sources() -> list[Path]:
    return sorted(p for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp"))


def records() -> dict[str, Record]:
    found: dict[str, Record] = {}
    for path in _sources():
        source = path.relative_to(ROOT).as_posix()
        if source.startswith(OUTBOUND):
            continue
        for block in re.finditer(r"^struct \w+ \{\n(.*?)^\};", path.read_text(), re.S | re.M):
            name = re.search(r'jsonName = "(\w+)"', block.group(1))
            if name:
                keys = re.findall(r'json::field(?:OmitEmpty)?\("([^"]+)"', block.group(1))
                found[name.group(1)] = Record(name.group(1), tuple(keys), source)
    return found


def route_patterns() -> list[str]:
    return re.findall(r'router->add(?:Immediate)?\("([^"]+)"', (ROOT / "src" / "main.cpp").read_text())


def refusals() -> dict[tuple[int, str], str]:
    """(status, code) of every writeError or refuse (a refusal as a value) with literal arguments,
    and a source that sends it."""
    found: dict[tuple[int, str], str] = {}
    for path in _sources():
        for status, code in re.findall(r'(?:writeError\(\s*\w+,|refuse\()\s*(\d{3}),\s*"(\w+)"', path.read_text()):
            found.setdefault((int(status), code), path.relative_to(ROOT).as_posix())
    return found


def pattern_takes(pattern: str, path: str) -> bool:
    """The router's rule: exact; a trailing slash takes itself and below; /* only below."""
    if pattern.endswith("/*"):
        return path.startswith(pattern[:-1]) and len(path) > len(pattern) - 1
    if pattern.endswith("/"):
        return path.startswith(pattern)
    return path == pattern
