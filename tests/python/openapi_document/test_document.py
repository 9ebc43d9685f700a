"""GET /openapi.json: served without a key, a valid OpenAPI 3.1 document, and in step with the
route table, the JSON records and the refusals of the source."""
from __future__ import annotations

import json
import re
from typing import Any, Iterator

import httpx
import pytest
from openapi_spec_validator import validate

from korvane_testing.service import running_service
from openapi_document import declarations

DOCUMENT = declarations.ROOT / "src" / "openapi" / "openapi.json"
# Schemas that describe free-form values, with no record behind them.
DOCUMENT_ONLY_SCHEMAS = {"Filter"}
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


@pytest.fixture(scope="module")
def document() -> dict[str, Any]:
    return json.loads(DOCUMENT.read_text())


def test_served_without_a_key_valid_and_as_built(document: dict[str, Any]) -> None:
    with running_service() as service:
        answer = httpx.get(service.base_url + "/openapi.json")
        assert answer.status_code == 200
        assert answer.headers["content-type"] == "application/json"
        served = answer.json()
        metrics = httpx.get(service.base_url + "/metrics", headers={"X-ADMIN-API-KEY": service.admin_key}).text
        assert httpx.post(service.base_url + "/openapi.json").status_code == 405
    # info.version is the running build's, as /metrics names it.
    assert re.search(r'korvane_build_info\{version="' + re.escape(served["info"]["version"]) + '"}', metrics)
    served["info"]["version"] = document["info"]["version"]
    assert served == document
    validate(served)


def _schema_problems(document: dict[str, Any]) -> Iterator[str]:
    schemas = document["components"]["schemas"]
    records = declarations.records()
    for name, record in sorted(records.items()):
        if name not in schemas:
            yield f"record {name} ({record.source}) has no schema components.schemas.{name}"
            continue
        documented = set(schemas[name].get("properties", {}))
        for key in record.fields:
            if key not in documented:
                yield f"record {name} ({record.source}) has field {key!r} that components.schemas.{name} lacks"
        for key in sorted(documented - set(record.fields)):
            yield f"components.schemas.{name} has property {key!r} that record {name} ({record.source}) lacks"
    for name in sorted(set(schemas) - set(records) - DOCUMENT_ONLY_SCHEMAS):
        yield f"components.schemas.{name} names no JSON record of the source"


def test_every_record_field_is_documented_and_nothing_else(document: dict[str, Any]) -> None:
    problems = list(_schema_problems(document))
    assert not problems, "the document and the JSON records differ:\n" + "\n".join(problems)


def test_every_route_is_documented_and_nothing_else(document: dict[str, Any]) -> None:
    patterns = declarations.route_patterns()
    # The paths with {parameters} as a request would name them.
    paths = {path: re.sub(r"\{[^}]+\}", "x", path) for path in document["paths"]}
    problems = [f"route {pattern!r} of src/main.cpp has no path in the document" for pattern in patterns
                if not any(declarations.pattern_takes(pattern, concrete) for concrete in paths.values())]
    problems += [f"document path {path!r} is taken by no route of src/main.cpp" for path, concrete in paths.items()
                 if not any(declarations.pattern_takes(pattern, concrete) for pattern in patterns)]
    assert not problems, "\n".join(problems)


def test_every_refusal_of_the_source_is_documented(document: dict[str, Any]) -> None:
    codes = set(document["components"]["schemas"]["ErrorResponse"]["properties"]["code"]["enum"])
    statuses = {status for item in document["paths"].values() for method in METHODS if method in item
                for status in item[method]["responses"]}
    refusals = declarations.refusals()
    assert refusals, "no writeError call was found: the pattern no longer matches the source"
    problems = [f"code {code!r} ({status}, {source}) is not in ErrorResponse.code's enum"
                for (status, code), source in sorted(refusals.items()) if code not in codes]
    problems += [f"status {status} ({code}, {source}) is answered by no operation of the document"
                 for (status, code), source in sorted(refusals.items()) if str(status) not in statuses]
    assert not problems, "\n".join(problems)
