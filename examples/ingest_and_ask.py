"""Ingests a folder of text files into a collection, then answers each question with a hybrid
search (the vector and the text ranking fused), printing the best passages and their files.

    python examples/ingest_and_ask.py --url http://localhost:8080 --api-key "$KEY" \
        examples/notes "how long do refunds take" "who approves travel"

Each file is stored as one document (POST /kb/documents) under a doc_id derived from its path, so
running the example again replaces the files' chunks instead of adding copies.
"""
from __future__ import annotations

import argparse
import uuid
from pathlib import Path

from korvane import Client

_NAMESPACE = uuid.UUID("0d6bd0a4-4a1b-4f2e-8c3d-2b7e51f0c9aa")


def ingest(client: Client, folder: Path, collection: str) -> int:
    files = sorted(p for p in folder.rglob("*.txt") if p.is_file())
    for path in files:
        name = path.relative_to(folder).as_posix()
        client.put_document(str(uuid.uuid5(_NAMESPACE, name)), path.read_text(encoding="utf-8"),
                            collection=collection, metadata={"file": name})
    return len(files)


def ask(client: Client, question: str, collection: str, top_k: int) -> None:
    print(f"? {question}")
    for result in client.search(question, collection=collection, mode="hybrid", top_k=top_k):
        passage = " ".join(result.content.split())
        print(f"  {result.metadata['file']}  {result.score:.4f}  {passage[:120]}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="http://localhost:8080")
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--collection", default="notes")
    parser.add_argument("--top-k", type=int, default=3)
    parser.add_argument("folder", type=Path)
    parser.add_argument("questions", nargs="*")
    args = parser.parse_args()
    with Client(args.url, api_key=args.api_key) as client:
        print(f"ingested {ingest(client, args.folder, args.collection)} files into {args.collection}")
        for question in args.questions:
            ask(client, question, args.collection, args.top_k)


if __name__ == "__main__":
    main()
