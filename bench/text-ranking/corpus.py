"""The corpus of bench/text-ranking: the manual pages installed on this machine (written by the
programs' authors, not here), as plain text cut into chunks, with one known-item query per page.

Each page's NAME line ("ls \\- list directory contents") gives the known item: its summary is the
query, and the page is the answer. The NAME line itself is left out of the stored text, so a query
has to find the page by its description, as a reader who knows what a tool does but not its name
would. Symbolic links, pages without a summary and pages of fewer than 200 characters are left
out; queries are drawn only from pages whose summary no other page shares.

  python3 corpus.py MAN_DIRS... --chunks N --queries Q --out DIR

writes DIR/chunks.jsonl ({"id", "doc", "content"}) and DIR/queries.jsonl ({"doc", "keywords",
"question"}), both in a fixed order: the same machine gives the same corpus.
"""
import argparse
import gzip
import json
import os
import random
import re
import uuid

CHUNK = 800  # characters, about the service's own default chunk size

# Roff escapes and fonts that carry no text.
ESCAPES = [
    (re.compile(r"\\f(\[[^]]*\]|\(..|.)"), ""),
    (re.compile(r"\\s[+-]?\d+"), ""),
    (re.compile(r"\\\(em|\\\(en"), "-"),
    (re.compile(r"\\\((aq|cq|oq)"), "'"),
    (re.compile(r"\\\(..|\\\[[^]]*\]"), " "),
    (re.compile(r"\\[-e]"), lambda m: "-" if m.group(0) == "\\-" else "\\"),
    (re.compile(r"\\[&|^,/%:)]"), ""),
    (re.compile(r"\\(.)"), r"\1"),
]
TEXT_MACROS = {"B", "I", "BI", "BR", "IB", "IR", "RB", "RI", "SM", "SB", "TP", "IP", "Nm", "Nd", "Ar", "Fl", "Cm",
               "Op", "Pa", "Xr", "Em", "Sy", "Dq", "Qq", "Sq", "Ql", "Li", "Va", "Ev", "Fn", "Ic", "It", "Dl", "Sh",
               "SH", "SS", "Ss"}


def plain(line):
    for pattern, repl in ESCAPES:
        line = pattern.sub(repl, line)
    return line


def page_text(raw):
    """Lines of text of a roff page, and its NAME summary."""
    lines, summary, in_name = [], None, False
    for line in raw.splitlines():
        if line.startswith(('.\\"', "'\\\"")):
            continue
        if line.startswith((".", "'")):
            parts = line[1:].split(None, 1)
            if not parts:
                continue
            macro, rest = parts[0], parts[1] if len(parts) > 1 else ""
            if macro in ("SH", "Sh"):
                in_name = rest.strip('"').upper() == "NAME"
                lines.append("")
                if not in_name:
                    lines.append(plain(rest.replace('"', "")))
                continue
            if in_name and macro == "Nd":
                summary = plain(rest).strip()
                continue
            if macro in TEXT_MACROS and rest:
                line = rest.replace('"', "")
            elif macro in ("PP", "P", "LP", "sp", "br"):
                lines.append("")
                continue
            else:
                continue
        text = plain(line)
        if in_name:
            if summary is None and " - " in text:
                summary = text.split(" - ", 1)[1].strip()
            continue
        lines.append(text)
    return lines, summary


def chunks_of(lines):
    """Paragraphs packed into chunks of about CHUNK characters."""
    paragraphs, current = [], []
    for line in lines + [""]:
        if line.strip():
            current.append(line.strip())
        elif current:
            paragraphs.append(" ".join(current))
            current = []
    out, chunk = [], ""
    for p in paragraphs:
        while len(p) > CHUNK:
            cut = p.rfind(" ", 0, CHUNK)
            cut = cut if cut > CHUNK // 2 else CHUNK
            if chunk:
                out.append(chunk)
                chunk = ""
            out.append(p[:cut])
            p = p[cut:].strip()
        if chunk and len(chunk) + 1 + len(p) > CHUNK:
            out.append(chunk)
            chunk = ""
        chunk = (chunk + " " + p).strip()
    if chunk:
        out.append(chunk)
    return out


def question(summary, i):
    s = summary[0].lower() + summary[1:]
    forms = ["how can I %s?", "which tool lets me %s?", "what do I use to %s?", "is there a command to %s?"]
    return forms[i % len(forms)] % s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--chunks", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    files = []
    for d in a.dirs:
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if name.endswith(".gz") and not os.path.islink(path):
                files.append(path)
    pages = []
    for path in files:
        try:
            raw = gzip.open(path, "rt", encoding="utf-8", errors="replace").read()
        except (OSError, EOFError):
            continue
        if raw.startswith(".so "):
            continue
        lines, summary = page_text(raw)
        body = chunks_of(lines)
        if summary and len(summary.split()) >= 2 and sum(map(len, body)) >= 200:
            pages.append((os.path.basename(path), summary, body))
    counts = {}
    for _, summary, _ in pages:
        counts[summary.lower()] = counts.get(summary.lower(), 0) + 1
    random.Random(7).shuffle(pages)
    os.makedirs(a.out, exist_ok=True)
    total, kept = 0, []
    with open(os.path.join(a.out, "chunks.jsonl"), "w") as out:
        for name, summary, body in pages:
            if total >= a.chunks:
                break
            doc = str(uuid.uuid5(uuid.NAMESPACE_URL, "man:" + name))
            for i, content in enumerate(body[: a.chunks - total]):
                out.write(json.dumps({"id": str(uuid.uuid5(uuid.NAMESPACE_URL, "man:%s:%d" % (name, i))), "doc": doc,
                                      "content": content}) + "\n")
            total += min(len(body), a.chunks - total)
            if counts[summary.lower()] == 1:
                kept.append((doc, summary))
    with open(os.path.join(a.out, "queries.jsonl"), "w") as out:
        for i, (doc, summary) in enumerate(random.Random(8).sample(kept, min(a.queries, len(kept)))):
            out.write(json.dumps({"doc": doc, "keywords": summary, "question": question(summary, i)}) + "\n")
    print("%d chunks, %d queries" % (total, min(a.queries, len(kept))))


if __name__ == "__main__":
    main()
