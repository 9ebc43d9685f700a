"""Compares the service's in-process cross-encoder with ONNX Runtime on the same model files: token
ids from Hugging Face `tokenizers` (pair encoding, truncated to the model's 512 tokens longest
first), logits from an ONNX graph of BertForSequenceClassification written from the weights
(bert_onnx.py; the hub publishes no ONNX export of this model). Every pair must give identical ids
and a logit within 1e-3 of the reference, also when the batch takes several passes.

The graph writer is checked first on its own: applied to a sentence model, it must give the hidden
states of that model's official ONNX export within 1e-4, and on the cross-encoder the figures its
model card publishes within 1e-3.

  compare_reranker.py MODEL_RERANK MODEL SENTENCE_MODEL SENTENCE_ONNX_MODEL

MODEL_RERANK is the built tests/support/model-rerank; the models are fetched by name through the
standard cache (HF_HUB_CACHE). A hub that cannot be reached fails the test and says so."""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bert_onnx import bert_graph, feeds, read_safetensors  # noqa: E402
from comparison import fail, finish, run_ours  # noqa: E402

BERLIN = "How many people live in Berlin?"
# The model card's example pairs and their published logits.
CARD = [
    (BERLIN, "Berlin had a population of 3,520,031 registered inhabitants in an area of 891.82 square kilometers.", 8.607138),
    (BERLIN, "Berlin is well known for its museums.", -4.320078),
]
LONG = " ".join(f"Section {i}: the service stores chunks of text and their vectors in PostgreSQL." for i in range(80))
PAIRS = [
    ("relevant", "what is the capital of france", "Paris is the capital and most populous city of France."),
    ("irrelevant", "what is the capital of france", "The mitochondria is the powerhouse of the cell."),
    ("question about code", "how do I list files in a directory?", "ls lists the files of a directory; -l shows details."),
    ("numbers", "invoice total due date", "Invoice #2024-0042 totals $1,234.56, due 31/12/2026 at 17:00."),
    ("accents", "crème brûlée recipe", "Café crème brûlée à la française, naïve façade, jalapeño."),
    ("german", "Brücke nach Köln", "Größere Straßen führen über die Brücke nach Köln."),
    ("cyrillic", "французские булки", "Съешь же ещё этих мягких французских булок."),
    ("greek", "γρήγορη αλεπού", "Η γρήγορη καφέ αλεπού ΠΗΔΑΕΙ πάνω από τον σκύλο."),
    ("chinese", "北京大学 樱花", "我们今天去北京大学看樱花。"),
    ("japanese", "日本の首都", "東京は日本の首都です。ひらがなとカタカナも。"),
    ("korean", "한국어 문장", "한국어 문장은 공백으로 단어를 나눕니다."),
    ("arabic and hebrew", "hello world", "مرحبا بالعالم and שלום עולם"),
    ("emoji and symbols", "pizza and coffee", "I love pizza 🍕🍕 and coffee ☕ 😀👍🏽; C++ & C#: a+b=c"),
    ("control characters", "escape codes", "tab\there\nnew line\r\nbell\x07 \x1b[31m escape \x7f del"),
    ("empty passage", "anything at all", ""),
    ("passage past the limit", "where are the vectors stored?", LONG),
    ("query and passage past half", LONG[:3000], LONG),
    ("long query, short passage", LONG, "Vectors are stored in PostgreSQL."),
    ("odd room, long word", "x" * 101 + " " + LONG[:2500], "y" * 150 + " " + LONG),
    ("chinese past the limit", "向量存储在哪里", "向量存储在数据库中。" * 120),
]


def main():
    model_rerank, model, sentence_model, sentence_onnx = sys.argv[1:5]
    try:
        from huggingface_hub import hf_hub_download

        files = {f: hf_hub_download(model, f) for f in ("config.json", "tokenizer.json", "model.safetensors")}
        sentence = {f: hf_hub_download(sentence_model, f) for f in ("config.json", "tokenizer.json", "model.safetensors")}
        sentence_export = hf_hub_download(sentence_onnx, "onnx/model.onnx")
    except Exception as e:  # any failure to fetch is the hub's, and must not pass as a skip
        fail(f"the model hub cannot be reached or lacks the model files: {type(e).__name__}: {e}")

    import onnxruntime as ort
    from tokenizers import Tokenizer

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1

    def session(graph):
        return ort.InferenceSession(graph, options, providers=["CPUExecutionProvider"])

    failures = []
    # The writer against an official export: the same architecture, other weights.
    config = json.load(open(sentence["config.json"]))
    ours = session(bert_graph(read_safetensors(sentence["model.safetensors"]), config))
    official = session(sentence_export)
    tokenizer = Tokenizer.from_file(sentence["tokenizer.json"])
    tokenizer.no_padding()
    tokenizer.enable_truncation(max_length=256)
    for text in ("The quick brown fox jumps over the lazy dog.", "我们今天去北京大学看樱花。", LONG):
        e = tokenizer.encode(text)
        ids = np.array([e.ids], dtype=np.int64)
        wanted = official.run(None, {"input_ids": ids, "attention_mask": np.ones_like(ids), "token_type_ids": np.zeros_like(ids)})[0][0]
        got = ours.run(None, feeds(e.ids, e.type_ids))[0]
        diff = float(np.abs(got - wanted).max())
        (print if diff <= 1e-4 else failures.append)(f"graph writer vs {sentence_onnx}: {len(e.ids)} tokens, max |diff| {diff:.2e}")

    config = json.load(open(files["config.json"]))
    reference = session(bert_graph(read_safetensors(files["model.safetensors"]), config, classifier=True))
    tokenizer = Tokenizer.from_file(files["tokenizer.json"])
    tokenizer.no_padding()
    tokenizer.enable_truncation(max_length=config["max_position_embeddings"], strategy="longest_first")

    def logit(query, passage):
        e = tokenizer.encode(query, passage)
        return e, float(reference.run(None, feeds(e.ids, e.type_ids))[0][0])

    for query, passage, published in CARD:
        _, got = logit(query, passage)
        (print if abs(got - published) <= 1e-3 else failures.append)(
            f"graph writer vs the model card: {got:.6f} for {published:.6f} ({passage[:40]}...)")

    table = [(name, q, p) for name, q, p in PAIRS] + [("model card", q, p) for q, p, _ in CARD]
    # Three times over in one batch: past the tokens the model scores in one pass, so that the
    # passes' results must come back in order.
    table = [(f"{name} ({i + 1})", q, p) for i in range(3) for name, q, p in table]
    lines = run_ours(model_rerank, model, [{"query": q, "passage": p} for _, q, p in table])
    references = {}
    for (name, query, passage), line in zip(table, lines):
        ids_text, second, ours_text = line.split("\t")
        our_ids = [int(x) for x in ids_text.split()]
        if (query, passage) not in references:
            references[(query, passage)] = logit(query, passage)
        encoding, wanted = references[(query, passage)]
        if our_ids != encoding.ids or int(second) != encoding.type_ids.index(1):
            failures.append(f"{name}: token ids differ ({len(our_ids)} against {len(encoding.ids)}, passage from "
                            f"{second} against {encoding.type_ids.index(1)})\n  ours      {our_ids[:40]}\n  reference {encoding.ids[:40]}")
        elif abs(float(ours_text) - wanted) > 1e-3:
            failures.append(f"{name}: logit {float(ours_text):.6f}, reference {wanted:.6f}")
        else:
            print(f"ok   {name}: {len(our_ids)} tokens, logit {float(ours_text):.6f}, reference {wanted:.6f}")
    finish(failures, f"all {len(table)} pairs match the reference ({model})")


if __name__ == "__main__":
    main()
