#!/usr/bin/python3
"""Writes a synthetic encoder of multilingual-e5-small's shape for the
local embedding benchmark (random weights; only the cost matters).

Usage: local_embedding_model.py <out.onnx> [vocab]

12 layers of hidden size 384 with an attention block (query, key, value and
output projections, masked softmax over the sequence) and a 1536-wide
feed-forward block, each followed by layer normalisation; inputs
"input_ids", "attention_mask", "token_type_ids"; output "last_hidden_state".
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

H, FF, LAYERS = 384, 1536, 12


def main():
    out = sys.argv[1]
    vocab = int(sys.argv[2]) if len(sys.argv) > 2 else 32000
    rng = np.random.default_rng(7)
    inits, nodes = [], []

    def weight(name, *shape, scale=0.05):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    weight("embed", vocab, H)
    weight("types", 2, H)
    const("scale", 1.0 / np.sqrt(H))
    const("big", -10000.0)
    const("one", 1.0)
    const("ax1", [1], np.int64)
    const("gamma", np.ones(H), np.float32)
    const("beta", np.zeros(H), np.float32)
    nodes += [
        helper.make_node("Gather", ["embed", "input_ids"], ["tok"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["typ"]),
        helper.make_node("Add", ["tok", "typ"], ["x0"]),
        helper.make_node("Cast", ["attention_mask"], ["mf"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one", "mf"], ["inv"]),
        helper.make_node("Mul", ["inv", "big"], ["bias2"]),
        helper.make_node("Unsqueeze", ["bias2", "ax1"], ["bias"]),  # [B,1,L]
    ]
    x = "x0"
    for i in range(LAYERS):
        p = f"l{i}_"
        for w in ("q", "k", "v", "o"):
            weight(p + w, H, H)
        weight(p + "f1", H, FF)
        weight(p + "f2", FF, H)
        nodes += [
            helper.make_node("MatMul", [x, p + "q"], [p + "Q"]),
            helper.make_node("MatMul", [x, p + "k"], [p + "K"]),
            helper.make_node("MatMul", [x, p + "v"], [p + "V"]),
            helper.make_node("Transpose", [p + "K"], [p + "Kt"], perm=[0, 2, 1]),
            helper.make_node("MatMul", [p + "Q", p + "Kt"], [p + "S0"]),
            helper.make_node("Mul", [p + "S0", "scale"], [p + "S1"]),
            helper.make_node("Add", [p + "S1", "bias"], [p + "S2"]),
            helper.make_node("Softmax", [p + "S2"], [p + "P"], axis=-1),
            helper.make_node("MatMul", [p + "P", p + "V"], [p + "A"]),
            helper.make_node("MatMul", [p + "A", p + "o"], [p + "O"]),
            helper.make_node("Add", [x, p + "O"], [p + "R1"]),
            helper.make_node("LayerNormalization", [p + "R1", "gamma", "beta"], [p + "N1"], axis=-1),
            helper.make_node("MatMul", [p + "N1", p + "f1"], [p + "F1"]),
            helper.make_node("Relu", [p + "F1"], [p + "F2"]),
            helper.make_node("MatMul", [p + "F2", p + "f2"], [p + "F3"]),
            helper.make_node("Add", [p + "N1", p + "F3"], [p + "R2"]),
            helper.make_node("LayerNormalization", [p + "R2", "gamma", "beta"],
                             ["last_hidden_state" if i == LAYERS - 1 else p + "N2"], axis=-1),
        ]
        x = p + "N2"
    ids = lambda n: helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
    graph = helper.make_graph(
        nodes, "e5_small_shaped", [ids("input_ids"), ids("attention_mask"), ids("token_type_ids")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", H])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, out)


if __name__ == "__main__":
    main()
