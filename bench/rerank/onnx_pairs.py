"""Throughput of ONNX Runtime on the cross-encoder, for the comparison with bench/models/rerank_bench:
the graph of BertForSequenceClassification that tests/reference/bert_onnx.py writes from the
model's weights (the hub publishes no ONNX export of it), on THREADS threads that each run one
pair at a time through one session of one intra-op thread (as ours runs THREADS independent
workers; the graph takes one sequence, as ours packs them without padding), over the same pair as
ours for SECONDS.

  onnx_pairs.py MODEL PASSAGE_TOKENS THREADS SECONDS   -> "pairs/s N tokens T" """
import json
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "reference"))
from bert_onnx import bert_graph, feeds, read_safetensors  # noqa: E402


def main():
    model, passage_tokens, threads, duration = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    from huggingface_hub import hf_hub_download
    import onnxruntime as ort
    from tokenizers import Tokenizer

    config = json.load(open(hf_hub_download(model, "config.json")))
    graph = bert_graph(read_safetensors(hf_hub_download(model, "model.safetensors")), config, classifier=True)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(graph, options, providers=["CPUExecutionProvider"])
    tokenizer = Tokenizer.from_file(hf_hub_download(model, "tokenizer.json"))
    tokenizer.no_padding()
    tokenizer.enable_truncation(max_length=config["max_position_embeddings"])
    words = ["the", "service", "stores", "chunks", "of", "text", "and", "their", "vectors", "in", "tables"]
    passage = " ".join(words[i % len(words)] for i in range(passage_tokens))
    e = tokenizer.encode("where does the service store its vectors?", passage)
    inputs = feeds(e.ids, e.type_ids)
    session.run(None, inputs)
    start = time.perf_counter()

    def work(_):
        done = 0
        while time.perf_counter() - start < duration:
            session.run(None, inputs)  # without the GIL: the threads run in parallel
            done += 1
        return done

    with ThreadPoolExecutor(threads) as pool:
        done = sum(pool.map(work, range(threads)))
    print(f"pairs/s {done / (time.perf_counter() - start):.1f} tokens {len(e.ids)}")


if __name__ == "__main__":
    main()
