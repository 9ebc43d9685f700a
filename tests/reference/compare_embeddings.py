"""Compares the service's in-process model with the reference implementations on the same model
files: token ids from Hugging Face `tokenizers`, vectors from ONNX Runtime running the model's ONNX
export, pooled and normalised as the model's sentence-transformers files say. Every text must give
identical ids and a vector within cosine 0.9999 of the reference.

  compare_embeddings.py MODEL_EMBED MODEL ONNX_MODEL [ROLE]

MODEL_EMBED is the built tests/support/model-embed; the models are fetched by name through the
standard cache (HF_HUB_CACHE). A hub that cannot be reached fails the test and says so."""
import json
import sys

import numpy as np

from comparison import fail, finish, run_ours

TEXTS = [
    ("plain", "The quick brown fox jumps over the lazy dog."),
    ("question", "How do I reset my password if I lost access to my e-mail?"),
    ("numbers", "Invoice #2024-0042 totals $1,234.56, due 31/12/2026 at 17:00."),
    ("mixed case", "PostgreSQL and pgvector store Embeddings; HNSW indexes speed up KNN."),
    ("long word", "Pneumonoultramicroscopicsilicovolcanoconiosis is a long word."),
    ("over the word limit", "x" * 101 + " and short words"),
    ("accents", "Café crème brûlée à la française, naïve façade, jalapeño."),
    ("german", "Größere Straßen führen über die Brücke nach Köln."),
    ("polish and czech", "Zażółć gęślą jaźń; Příliš žluťoučký kůň úpěl ďábelské ódy."),
    ("nordic", "Øresund, Ålesund og Æble – smørrebrød på Ærø."),
    ("vietnamese", "Tiếng Việt có nhiều dấu thanh điệu khác nhau."),
    ("turkish dotted I", "İstanbul ve IĞDIR, ılık bir gün."),
    ("greek", "Η γρήγορη καφέ αλεπού ΠΗΔΑΕΙ πάνω από τον σκύλο."),
    ("cyrillic", "Съешь же ещё этих мягких французских булок."),
    ("chinese", "我们今天去北京大学看樱花。"),
    ("japanese", "東京は日本の首都です。ひらがなとカタカナも。"),
    ("korean", "한국어 문장은 공백으로 단어를 나눕니다."),
    ("cjk mixed with latin", "Use the 向量 index for 検索 queries."),
    ("emoji", "I love pizza 🍕🍕 and coffee ☕ 😀👍🏽"),
    ("punctuation run", "Wait...!!! What?!?! ---- (((nested))) [[x]] {y} <<z>> ~~~ ^^^"),
    ("quotes and dashes", "“Smart quotes” — em dash – en dash ‘single’ «guillemets» …"),
    ("symbols", "C++ & C#: a+b=c; 50% off @home; path/to/file.txt | grep -v"),
    ("control characters", "tab\there\nnew line\r\nbell\x07 nul-free \x1b[31m escape \x7f del"),
    ("format characters", "soft\u00adhyphen zero\u200bwidth joiner\u200d rtl\u202e mark"),
    ("combining marks", "e\u0301 a\u0308 n\u0303 decomposed forms"),
    ("arabic and hebrew", "مرحبا بالعالم and שלום עולם"),
    ("empty", ""),
    ("all spaces", "     \t  \n  "),
    ("over the sequence limit", " ".join(f"word{i} means something {i % 7}" for i in range(400))),
    ("repeated", "embedding " * 600),
]


def main():
    model_embed, model, onnx_model = sys.argv[1:4]
    role = sys.argv[4] if len(sys.argv) > 4 else "document"
    try:
        from huggingface_hub import hf_hub_download

        tokenizer_path = hf_hub_download(model, "tokenizer.json")
        onnx_path = hf_hub_download(onnx_model, "onnx/model.onnx")
        try:
            st_config = json.load(open(hf_hub_download(model, "sentence_bert_config.json")))
        except Exception:
            st_config = {}
        modules = json.load(open(hf_hub_download(model, "modules.json")))
        pooling = json.load(open(hf_hub_download(model, "1_Pooling/config.json")))
    except Exception as e:  # any failure to fetch is the hub's, and must not pass as a skip
        fail(f"the model hub cannot be reached or lacks the model files: {type(e).__name__}: {e}")

    from tokenizers import Tokenizer
    import onnxruntime as ort

    config = json.load(open(hf_hub_download(model, "config.json")))
    max_tokens = min(st_config.get("max_seq_length", config["max_position_embeddings"]), config["max_position_embeddings"])
    tokenizer = Tokenizer.from_file(tokenizer_path)
    tokenizer.no_padding()
    tokenizer.enable_truncation(max_length=max_tokens)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(onnx_path, options, providers=["CPUExecutionProvider"])
    normalise = any(m["type"].endswith("Normalize") for m in modules)
    cls_pooling = pooling.get("pooling_mode_cls_token", False)
    prefix = {"query": "query: ", "document": "passage: "}[role] if model.startswith("intfloat/e5-") else ""

    lines = run_ours(model_embed, model, [{"text": t, "role": role} for _, t in TEXTS])

    failures = []
    for (name, text), line in zip(TEXTS, lines):
        ids_text, vector_text = line.split("\t")
        our_ids = [int(x) for x in ids_text.split()]
        our_vector = np.array([float(x) for x in vector_text.split()], dtype=np.float64)
        encoding = tokenizer.encode(prefix + text)
        ids = np.array([encoding.ids], dtype=np.int64)
        feeds = {"input_ids": ids, "attention_mask": np.ones_like(ids), "token_type_ids": np.zeros_like(ids)}
        feeds = {k: v for k, v in feeds.items() if k in {i.name for i in session.get_inputs()}}
        hidden = session.run(None, feeds)[0][0].astype(np.float64)
        reference = hidden[0] if cls_pooling else hidden.mean(axis=0)
        if normalise:
            reference = reference / max(np.linalg.norm(reference), 1e-12)
        cosine = float(np.dot(reference, our_vector) / (np.linalg.norm(reference) * np.linalg.norm(our_vector)))
        if our_ids != encoding.ids:
            failures.append(f"{name}: token ids differ\n  ours      {our_ids[:40]}\n  reference {encoding.ids[:40]}")
        elif cosine < 0.9999:
            failures.append(f"{name}: cosine {cosine:.6f} below 0.9999")
        else:
            print(f"ok   {name}: {len(our_ids)} tokens, cosine {cosine:.7f}")
    finish(failures, f"all {len(TEXTS)} texts match the reference ({model}, {role})")


if __name__ == "__main__":
    main()
