"""Writes the tiny ONNX models of the runner tests into the directory given
as the only argument. Run with Debian's /usr/bin/python3 (python3-onnx)."""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FLOAT, DOUBLE = TensorProto.FLOAT, TensorProto.DOUBLE


def dims(shape):
    # -1 marks an open extent; "N" names keep each open extent distinct.
    return [d if d >= 0 else f"d{i}" for i, d in enumerate(shape)]


def save(out, name, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def image_input(shape):
    return helper.make_tensor_value_info("x", FLOAT, dims(shape))


def constant_model(out, name, value, input_shape=(1, 3, -1, -1), elem=FLOAT):
    """A model whose output is `value` whatever the image fed in."""
    value = np.asarray(value, dtype=np.float64 if elem == DOUBLE else np.float32)
    const = helper.make_node("Constant", [], ["y"], value=numpy_helper.from_array(value, "c"))
    out_info = helper.make_tensor_value_info("y", elem, list(value.shape))
    save(out, name, [const], [image_input(input_shape)], [out_info])


def identity_model(out, name, input_shape):
    node = helper.make_node("Identity", ["x"], ["y"])
    out_info = helper.make_tensor_value_info("y", FLOAT, dims(input_shape))
    save(out, name, [node], [image_input(input_shape)], [out_info])


def det_map(h, w):
    """A map of zeros with one text block in rows h/4..h/2, columns w/8..3w/4."""
    m = np.zeros((h, w), dtype=np.float32)
    m[h // 4:h // 2, w // 8:3 * w // 4] = 1.0
    return m


def main(out):
    os.makedirs(out, exist_ok=True)

    # Input extents, read by every runner's constructor.
    for name, shape in [("in_n3h48w", (1, 3, 48, -1)), ("in_open", (1, 3, -1, -1)),
                        ("in_640", (1, 3, 640, 640)), ("in_rank3", (3, 48, 320)),
                        ("in_zero", (1, 3, 0, 0)), ("in_fixed2", (1, 3, 2, 2))]:
        identity_model(out, name, shape)

    # Outputs but no input.
    const = helper.make_node("Constant", [], ["y"],
                             value=numpy_helper.from_array(np.ones((1, 1), np.float32), "c"))
    save(out, "no_input", [const], [], [helper.make_tensor_value_info("y", FLOAT, [1, 1])])

    # A float64 output, wrong for every runner.
    constant_model(out, "double_out", np.zeros((1, 4)), elem=DOUBLE)

    # Detection: one block of text in every accepted output layout; a
    # quarter-size map; ranks no runner accepts.
    m = det_map(64, 64)
    constant_model(out, "det_n1hw", m[None, None])
    constant_model(out, "det_nhw1", m[None, :, :, None])
    constant_model(out, "det_nhw", m[None])
    constant_model(out, "det_hw", m)
    constant_model(out, "det_n2hw", np.stack([m, 1 - m])[None])
    constant_model(out, "det_quarter", det_map(16, 16)[None, None])
    constant_model(out, "det_rank1", m.reshape(-1))
    constant_model(out, "det_rank5", m[None, None, None])

    # Classifiers that always answer one class, out of 2, 4 or 6.
    for classes, winner in [(2, 0), (2, 1), (4, 1), (4, 2), (4, 3), (6, 4), (6, 5)]:
        scores = np.full((1, classes), 0.1, np.float32)
        scores[0, winner] = 0.9
        constant_model(out, f"cls{classes}_{winner}", scores, input_shape=(1, 3, 48, 192))
    constant_model(out, "cls_tie", np.full((1, 4), 0.25, np.float32), input_shape=(1, 3, 48, 192))

    # Unwarping: a 3 x 2 page (red, green, blue, white, black, grey) in each
    # accepted layout, and one layout that is refused.
    page = np.array([[[1, 0, 0], [0, 1, 0], [0, 0, 1]],
                     [[1, 1, 1], [0, 0, 0], [0.5, 0.5, 0.5]]], np.float32)  # h=2, w=3, rgb
    planar = page.transpose(2, 0, 1)
    constant_model(out, "unwarp_nchw", planar[None], input_shape=(1, 3, 64, 64))
    constant_model(out, "unwarp_nhwc", page[None], input_shape=(1, 3, 64, 64))
    constant_model(out, "unwarp_chw", planar, input_shape=(1, 3, 64, 64))
    constant_model(out, "unwarp_hwc", page, input_shape=(1, 3, 64, 64))
    constant_model(out, "unwarp_bad", np.zeros((1, 1, 4, 4), np.float32), input_shape=(1, 3, 64, 64))


if __name__ == "__main__":
    main(sys.argv[1])
