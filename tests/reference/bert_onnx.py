"""An ONNX graph of a BERT model written from its safetensors weights with the `onnx` package, for
the reference runtime (ONNX Runtime) where the hub publishes no ONNX export of the model. One
sequence at a time, without padding: inputs input_ids, token_type_ids and position_ids (int64,
[tokens]); the output is the last hidden states ([tokens, hidden]) or, with the classifier head of
BertForSequenceClassification (pooler: dense + tanh over [CLS], then the classifier), the logits
([labels]). Written from the published architecture, independently of the service's code."""
import json
import struct

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

_DTYPES = {"F32": np.float32, "F16": np.float16, "I64": np.int64, "I32": np.int32}


def read_safetensors(path):
    """Every tensor of the file by name, as numpy arrays."""
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + length])
    base = 8 + length
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        array = np.frombuffer(data[base + begin : base + end], dtype=_DTYPES[entry["dtype"]])
        tensors[name] = array.reshape(entry["shape"]).copy()
    return tensors


class _Graph:
    def __init__(self, weights, prefix):
        self.weights, self.prefix = weights, prefix
        self.nodes, self.initializers, self.count = [], [], 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, array, stem="c"):
        n = self.name(stem)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def weight(self, key, transpose=False):
        w = self.weights[self.prefix + key if self.prefix + key in self.weights else key].astype(np.float32)
        return self.const(w.T.copy() if transpose else w, key.replace(".", "_"))

    def op(self, kind, inputs, **attrs):
        out = self.name(kind)
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def linear(self, x, key):
        return self.op("Add", [self.op("MatMul", [x, self.weight(key + ".weight", True)]), self.weight(key + ".bias")])

    def norm(self, x, key, eps):
        return self.op("LayerNormalization", [x, self.weight(key + ".weight"), self.weight(key + ".bias")], axis=-1, epsilon=eps)


def bert_graph(weights, config, classifier=False):
    """The model's graph as serialised bytes, for onnxruntime.InferenceSession."""
    prefix = "bert." if "bert.embeddings.word_embeddings.weight" in weights else ""
    g = _Graph(weights, prefix)
    h, heads = config["hidden_size"], config["num_attention_heads"]
    d, eps = h // heads, config.get("layer_norm_eps", 1e-12)
    tanh_gelu = config.get("hidden_act", "gelu") in ("gelu_new", "gelu_pytorch_tanh")
    emb = g.op("Add", [g.op("Gather", [g.weight("embeddings.word_embeddings.weight"), "input_ids"]),
                       g.op("Gather", [g.weight("embeddings.position_embeddings.weight"), "position_ids"])])
    emb = g.op("Add", [emb, g.op("Gather", [g.weight("embeddings.token_type_embeddings.weight"), "token_type_ids"])])
    x = g.norm(emb, "embeddings.LayerNorm", eps)
    split = g.const(np.array([-1, heads, d], dtype=np.int64), "split")
    join = g.const(np.array([-1, h], dtype=np.int64), "join")
    scale = g.const(np.array(1.0 / np.sqrt(d), dtype=np.float32), "scale")
    half, one = g.const(np.array(0.5, dtype=np.float32)), g.const(np.array(1.0, dtype=np.float32))
    for i in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        q, k, v = (g.op("Reshape", [g.linear(x, p + "attention.self." + w), split]) for w in ("query", "key", "value"))
        q = g.op("Transpose", [q], perm=[1, 0, 2])  # [heads, tokens, d]
        k = g.op("Transpose", [k], perm=[1, 2, 0])  # [heads, d, tokens]
        v = g.op("Transpose", [v], perm=[1, 0, 2])
        probs = g.op("Softmax", [g.op("Mul", [g.op("MatMul", [q, k]), scale])], axis=-1)
        context = g.op("Reshape", [g.op("Transpose", [g.op("MatMul", [probs, v])], perm=[1, 0, 2]), join])
        x = g.norm(g.op("Add", [x, g.linear(context, p + "attention.output.dense")]), p + "attention.output.LayerNorm", eps)
        inner = g.linear(x, p + "intermediate.dense")
        if tanh_gelu:
            cube = g.op("Mul", [g.op("Mul", [inner, inner]), inner])
            arg = g.op("Mul", [g.op("Add", [inner, g.op("Mul", [cube, g.const(np.array(0.044715, dtype=np.float32))])]),
                               g.const(np.array(np.sqrt(2 / np.pi), dtype=np.float32))])
            gate = g.op("Tanh", [arg])
        else:
            gate = g.op("Erf", [g.op("Div", [inner, g.const(np.array(np.sqrt(2.0), dtype=np.float32))])])
        inner = g.op("Mul", [g.op("Mul", [inner, half]), g.op("Add", [gate, one])])
        x = g.norm(g.op("Add", [x, g.linear(inner, p + "output.dense")]), p + "output.LayerNorm", eps)
    if classifier:
        cls = g.op("Gather", [x, g.const(np.array(0, dtype=np.int64), "first")], axis=0)
        pooled = g.op("Tanh", [g.linear(cls, "pooler.dense")])
        out = g.op("Add", [g.op("MatMul", [pooled, g.weight("classifier.weight", True)]), g.weight("classifier.bias")])
        output = helper.make_tensor_value_info(out, TensorProto.FLOAT, [None])
    else:
        output = helper.make_tensor_value_info(x, TensorProto.FLOAT, [None, h])
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, [None]) for n in ("input_ids", "token_type_ids", "position_ids")]
    graph = helper.make_graph(g.nodes, "bert", inputs, [output], g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    return model.SerializeToString()


def feeds(ids, type_ids):
    ids = np.asarray(ids, dtype=np.int64)
    return {"input_ids": ids, "token_type_ids": np.asarray(type_ids, dtype=np.int64),
            "position_ids": np.arange(len(ids), dtype=np.int64)}
