"""ONNX Runtime's throughput on a model's ONNX export, in tokens per second: batches of BATCH
texts of TOKENS tokens for SECONDS, with THREADS intra-op threads (the reference beside
encoder_bench in bench/models/run).

  onnx_throughput.py ONNX_MODEL TOKENS BATCH THREADS SECONDS"""
import sys
import time

import numpy as np
import onnxruntime as ort
from huggingface_hub import hf_hub_download

model, tokens, batch, threads, seconds = sys.argv[1], *map(int, sys.argv[2:5]), float(sys.argv[5])
options = ort.SessionOptions()
options.intra_op_num_threads = threads
options.inter_op_num_threads = 1
session = ort.InferenceSession(hf_hub_download(model, "onnx/model.onnx"), options, providers=["CPUExecutionProvider"])
ids = np.full((batch, tokens), 1996, dtype=np.int64)  # "the", between [CLS] and [SEP]
ids[:, 0], ids[:, -1] = 101, 102
feeds = {"input_ids": ids, "attention_mask": np.ones_like(ids), "token_type_ids": np.zeros_like(ids)}
session.run(None, feeds)  # warm-up
done, start = 0, time.perf_counter()
while time.perf_counter() - start < seconds:
    session.run(None, feeds)
    done += batch * tokens
print(f"tokens/s {done / (time.perf_counter() - start):.0f}")
