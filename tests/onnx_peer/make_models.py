#!/usr/bin/python3
"""Writes the tiny ONNX models the local embedding engine is tested with.

Usage: make_models.py <folder>

Every model takes int64 "input_ids" and "attention_mask" [batch, seq] and
gives float token states [batch, seq, 384] in which a token holds
v * w + v * v * u with v = input_id + 1, w[k] = (k + 1) / 384 and
u[k] = ((37 * k) % 384 + 1) / 384, so that every text pools to its own
direction:
  with_types.onnx  also takes "token_type_ids"; outputs "other" (first)
                   and "last_hidden_state"
  no_types.onnx    no token types; its only output is named "hidden"
  rank2.onnx       output "last_hidden_state" of rank 2 [batch, seq]
  nan.onnx         like no_types, but positions holding id 7 give NaN
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

H = 384
W = helper.make_tensor("w", TensorProto.FLOAT, [H], [(k + 1) / H for k in range(H)])
U = helper.make_tensor("u", TensorProto.FLOAT, [H], [((37 * k) % H + 1) / H for k in range(H)])
ONE = helper.make_tensor("one", TensorProto.FLOAT, [], [1.0])
ZERO = helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])
SEVEN = helper.make_tensor("seven", TensorProto.FLOAT, [], [7.0])
AXES = helper.make_tensor("axes", TensorProto.INT64, [1], [2])


def ids_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "seq"])


def states(name, rank=3):
    shape = ["batch", "seq", H] if rank == 3 else ["batch", "seq"]
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def base_nodes(with_types, nan):
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["x"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["attention_mask"], ["m"], to=TensorProto.FLOAT),
        # The mask takes part without changing anything: x + 0 * m.
        helper.make_node("Mul", ["m", "zero"], ["m0"]),
        helper.make_node("Add", ["x", "m0"], ["xm"]),
    ]
    last = "xm"
    if with_types:
        nodes += [
            helper.make_node("Cast", ["token_type_ids"], ["t"], to=TensorProto.FLOAT),
            helper.make_node("Mul", ["t", "zero"], ["t0"]),
            helper.make_node("Add", [last, "t0"], ["xt"]),
        ]
        last = "xt"
    nodes.append(helper.make_node("Add", [last, "one"], ["x1"]))
    last = "x1"
    if nan:
        # (x - 7) / (x - 7) is NaN where the id is 7, else 1.
        nodes += [
            helper.make_node("Sub", ["x", "seven"], ["d"]),
            helper.make_node("Div", ["d", "d"], ["q"]),
            helper.make_node("Mul", [last, "q"], ["xn"]),
        ]
        last = "xn"
    return nodes, last


def model(path, with_types=False, outputs=("last_hidden_state",), rank=3, nan=False):
    nodes, last = base_nodes(with_types, nan)
    graph_outputs = []
    for name in outputs:
        if name == "other":
            nodes.append(helper.make_node("Identity", [last], ["other"]))
            graph_outputs.append(states("other", 2))
            continue
        if rank == 3:
            nodes += [
                helper.make_node("Unsqueeze", [last, "axes"], [name + "_v"]),
                helper.make_node("Mul", [name + "_v", name + "_v"], [name + "_vv"]),
                helper.make_node("Mul", [name + "_v", "w"], [name + "_a"]),
                helper.make_node("Mul", [name + "_vv", "u"], [name + "_b"]),
                helper.make_node("Add", [name + "_a", name + "_b"], [name]),
            ]
        else:
            nodes.append(helper.make_node("Identity", [last], [name]))
        graph_outputs.append(states(name, rank))
    inputs = [ids_input("input_ids"), ids_input("attention_mask")]
    if with_types:
        inputs.append(ids_input("token_type_ids"))
    graph = helper.make_graph(nodes, "tiny", inputs, graph_outputs,
                              initializer=[W, U, ONE, ZERO, SEVEN, AXES])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    onnx.save(m, path)


def main():
    out = sys.argv[1]
    model(f"{out}/with_types.onnx", with_types=True, outputs=("other", "last_hidden_state"))
    model(f"{out}/no_types.onnx", outputs=("hidden",))
    model(f"{out}/rank2.onnx", rank=2)
    model(f"{out}/nan.onnx", outputs=("hidden",), nan=True)


if __name__ == "__main__":
    main()
