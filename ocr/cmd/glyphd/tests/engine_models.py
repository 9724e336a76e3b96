#!/usr/bin/python3
"""Writes the tiny models of the engine tests into the directory given.

Detectors (input [1, 3, h, w], output one map cell per pixel):
  det_ink.onnx    marks dark pixels: the map is minus the channel mean
  det_blank.onnx  a map of zeros: finds nothing
  det_rank1.onnx  a map flattened to one dimension, which no detector gives

Classifier (input [1, 3, h, w]):
  cls_half_turn.onnx  always answers class 2 of three: a half turn

Unwarping (input [1, 3, h, w]):
  unwarp_same.onnx  gives back the page it is shown

Readers (input [1, 3, 48, w]; classes blank, "A", "B"; one step per column):
  rec_runs.onnx    reads "A" once for every run of columns that hold ink
  rec_bright.onnx  reads "A" when the image is bright on the whole, else nothing
  rec_double.onnx  like rec_runs, but answers float64 values
  rec_too_wide.onnx  like rec_runs, but with an input width of 2^55, fixed:
                   no tensor that wide can be made, so preparing a line for
                   it throws (std::length_error)
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 13


def const(name, values, dtype=TensorProto.FLOAT, dims=None):
    dims = [len(values)] if dims is None else dims
    return helper.make_node("Constant", [], [name],
                            value=helper.make_tensor(name + "_v", dtype, dims, values))


def save(path, nodes, out_type, out_dims, height, width="w"):
    graph = helper.make_graph(
        nodes, os.path.basename(path),
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, height, width])],
        [helper.make_tensor_value_info("y", out_type, out_dims)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector(path, tail, out_dims=(1, 1, "h", "w")):
    nodes = [helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=1)] + tail
    save(path, nodes, TensorProto.FLOAT, list(out_dims), "h")


def reader(path, step_nodes, out_type=TensorProto.FLOAT, width="w"):
    """step_nodes compute "s", one value per column ([1, w]); a step reads
    "A" where s is negative and blank elsewhere ("B" never wins)."""
    nodes = [
        const("ax2", [2], TensorProto.INT64),
        const("k", [10.0]),
        const("mk", [-10.0]),
        const("zero", [0.0]),
        const("floor", [-100.0]),
    ] + step_nodes + [
        helper.make_node("Unsqueeze", ["s", "ax2"], ["s3"]),
        helper.make_node("Mul", ["s3", "k"], ["blank"]),
        helper.make_node("Mul", ["s3", "mk"], ["a"]),
        helper.make_node("Mul", ["s3", "zero"], ["s0"]),
        helper.make_node("Add", ["s0", "floor"], ["b"]),
        helper.make_node("Concat", ["blank", "a", "b"], ["logits"], axis=2),
    ]
    if out_type == TensorProto.DOUBLE:
        nodes.append(helper.make_node("Cast", ["logits"], ["y"], to=TensorProto.DOUBLE))
    else:
        nodes.append(helper.make_node("Identity", ["logits"], ["y"]))
    save(path, nodes, out_type, [1, width, 3], 48, width)


def main():
    out = sys.argv[1]
    detector(os.path.join(out, "det_ink.onnx"),
             [helper.make_node("Neg", ["mean"], ["y"])])
    detector(os.path.join(out, "det_blank.onnx"),
             [const("zero", [0.0]), helper.make_node("Mul", ["mean", "zero"], ["y"])])
    detector(os.path.join(out, "det_rank1.onnx"),
             [const("flat", [-1], TensorProto.INT64),
              helper.make_node("Reshape", ["mean", "flat"], ["y"])], out_dims=("n",))

    save(os.path.join(out, "unwarp_same.onnx"), [helper.make_node("Identity", ["x"], ["y"])],
         TensorProto.FLOAT, [1, 3, "h", "w"], "h")

    # A column is dark when any of its pixels is.
    save(os.path.join(out, "cls_half_turn.onnx"), [
        const("zero", [0.0]),
        const("answer", [0.0, 0.0, 1.0], dims=[1, 3]),
        helper.make_node("ReduceMean", ["x"], ["all"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Mul", ["all", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "answer"], ["y"]),
    ], TensorProto.FLOAT, [1, 3], "h")

    columns = [helper.make_node("ReduceMin", ["x"], ["s"], axes=[1, 2], keepdims=0)]
    reader(os.path.join(out, "rec_runs.onnx"), columns)
    reader(os.path.join(out, "rec_double.onnx"), columns, TensorProto.DOUBLE)
    reader(os.path.join(out, "rec_too_wide.onnx"), columns, width=1 << 55)
    # Every column takes the image's overall brightness (negated, so that a
    # bright image reads "A").
    reader(os.path.join(out, "rec_bright.onnx"), [
        helper.make_node("ReduceMean", ["x"], ["col"], axes=[1, 2], keepdims=0),
        helper.make_node("ReduceMean", ["x"], ["all"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Mul", ["col", "zero"], ["c0"]),
        helper.make_node("Add", ["c0", "all"], ["pos"]),
        helper.make_node("Neg", ["pos"], ["s"]),
    ])


if __name__ == "__main__":
    main()
