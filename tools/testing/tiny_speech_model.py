#!/usr/bin/env python3
"""Writes a tiny speech model that the real speech library loads, packed like the release
archives: a .tar.bz2 holding one folder with encoder.int8.onnx, decoder.int8.onnx,
joiner.int8.onnx and tokens.txt.

    tiny_speech_model.py ARCHIVE FOLDER [PADDING]

PADDING bytes that bzip2 cannot shrink go into FOLDER/padding.bin, for a download long enough
to watch.

The model is a NeMo-style TDT transducer with fixed weights (no training, no randomness, a few
kilobytes). Its joiner listens to the prediction network only, so greedy decoding of any audio
that reaches the model yields TEXT below: after the start (blank) it emits "hello", after
"hello" it emits "world", after "world" only blanks. Needs python3-onnx and python3-numpy.
"""
import io
import sys
import tarfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

TEXT = "hello world"

FEATURES = 80  # what the worker configures
ENCODER_DIM = 16
PRED_HIDDEN = 8
SUBSAMPLING = 8
# The blank is the last token, as in NeMo's vocabularies; "\u2581" starts a word.
TOKENS = ["<unk>", "\u2581hello", "\u2581world", "s", "\u2581", "<blk>"]
BLANK = len(TOKENS) - 1
HELLO, WORLD = 1, 2
DURATIONS = 5  # TDT: the joiner also scores how many frames to skip, 0 to 4
OPSET = 17


def model(name, nodes, inputs, outputs, initializers, metadata=None):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tarnwick-tests")
    m.ir_version = 8
    helper.set_model_props(m, {key: str(value) for key, value in (metadata or {}).items()})
    onnx.checker.check_model(m, full_check=True)
    return m.SerializeToString()


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def encoder():
    # (N, 80, T) features to (N, 16, T / 8): every eighth frame through a fixed projection.
    projection = np.zeros((ENCODER_DIM, FEATURES), dtype=np.float32)
    for i in range(ENCODER_DIM):
        projection[i, i * FEATURES // ENCODER_DIM] = 1.0
    nodes = [
        helper.make_node("Slice", ["audio_signal", "zero", "end", "time_axis", "step"], ["subsampled"]),
        helper.make_node("MatMul", ["projection", "subsampled"], ["outputs"]),
        helper.make_node("Add", ["length", "step_minus_one"], ["rounded_up"]),
        helper.make_node("Div", ["rounded_up", "step"], ["encoded_lengths"]),
    ]
    return model(
        "encoder",
        nodes,
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEATURES, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", ENCODER_DIM, "frames"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"]),
        ],
        [
            const("projection", projection),
            const("zero", np.array([0], dtype=np.int64)),
            const("end", np.array([np.iinfo(np.int64).max], dtype=np.int64)),
            const("time_axis", np.array([2], dtype=np.int64)),
            const("step", np.array([SUBSAMPLING], dtype=np.int64)),
            const("step_minus_one", np.array([SUBSAMPLING - 1], dtype=np.int64)),
        ],
        {
            "vocab_size": len(TOKENS) - 1,  # NeMo counts the tokens without the blank
            "subsampling_factor": SUBSAMPLING,
            "normalize_type": "per_feature",
            "pred_rnn_layers": 1,
            "pred_hidden": PRED_HIDDEN,
            "feat_dim": FEATURES,
            "url": "tiny-tdt-test-model",  # the library takes a "tdt" here for a TDT model
            "model_type": "EncDecRNNTBPEModel",
        },
    )


def decoder():
    # The prediction network: the last token's embedding (one-hot), its two LSTM states passed
    # through unchanged.
    embedding = np.zeros((len(TOKENS), PRED_HIDDEN), dtype=np.float32)
    for t in range(len(TOKENS)):
        embedding[t, t] = 1.0
    state = ["L", "N", PRED_HIDDEN]
    nodes = [
        helper.make_node("Gather", ["embedding", "targets"], ["embedded"]),
        helper.make_node("Transpose", ["embedded"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["cells.1"], ["cells"]),
    ]
    return model(
        "decoder",
        nodes,
        [
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", "U"]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states.1", TensorProto.FLOAT, state),
            helper.make_tensor_value_info("cells.1", TensorProto.FLOAT, state),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", PRED_HIDDEN, "U"]),
            helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states", TensorProto.FLOAT, state),
            helper.make_tensor_value_info("cells", TensorProto.FLOAT, state),
        ],
        [const("embedding", embedding)],
    )


def joiner():
    # Token scores from the prediction network alone (the encoder's share is zero), then the
    # duration scores, which always pick a skip of one frame.
    width = len(TOKENS) + DURATIONS
    from_encoder = np.zeros((ENCODER_DIM, width), dtype=np.float32)
    from_decoder = np.zeros((PRED_HIDDEN, width), dtype=np.float32)
    following = {BLANK: HELLO, HELLO: WORLD}
    for last in range(len(TOKENS)):
        from_decoder[last, following.get(last, BLANK)] = 10.0
        from_decoder[last, len(TOKENS) + 1] = 10.0
    nodes = [
        helper.make_node("Transpose", ["encoder_outputs"], ["enc_t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["enc_t", "from_encoder"], ["enc_scores"]),
        helper.make_node("Unsqueeze", ["enc_scores", "axis_2"], ["enc_4d"]),
        helper.make_node("Transpose", ["decoder_outputs"], ["dec_t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["dec_t", "from_decoder"], ["dec_scores"]),
        helper.make_node("Unsqueeze", ["dec_scores", "axis_1"], ["dec_4d"]),
        helper.make_node("Add", ["enc_4d", "dec_4d"], ["outputs"]),
    ]
    return model(
        "joiner",
        nodes,
        [
            helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", ENCODER_DIM, "T"]),
            helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", PRED_HIDDEN, "U"]),
        ],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", "T", "U", width])],
        [
            const("from_encoder", from_encoder),
            const("from_decoder", from_decoder),
            const("axis_1", np.array([1], dtype=np.int64)),
            const("axis_2", np.array([2], dtype=np.int64)),
        ],
    )


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: tiny_speech_model.py ARCHIVE FOLDER [PADDING]")
    archive, folder = sys.argv[1], sys.argv[2]
    padding = int(sys.argv[3]) if len(sys.argv) == 4 else 0
    files = {
        "encoder.int8.onnx": encoder(),
        "decoder.int8.onnx": decoder(),
        "joiner.int8.onnx": joiner(),
        "tokens.txt": "".join(f"{t} {i}\n" for i, t in enumerate(TOKENS)).encode(),
    }
    if padding > 0:
        files["padding.bin"] = np.random.RandomState(82).bytes(padding)
    with tarfile.open(archive, "w:bz2") as tar:
        info = tarfile.TarInfo(folder)
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        tar.addfile(info)
        for name, data in files.items():
            info = tarfile.TarInfo(f"{folder}/{name}")
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    main()
