#!/usr/bin/env python3
"""Converts a Whisper model stored for CTranslate2 (model.bin + tokenizer.json) into whisper.cpp's
ggml model file. A test-fixture tool: it runs inside the build root from scripts/fixtures and needs
only numpy.

    ct2_whisper_to_ggml.py MODEL.BIN TOKENIZER.JSON OUT.BIN

The output depends only on the inputs (no time stamps, fixed ordering), so its SHA-256 can be
recorded and checked.

CTranslate2's model.bin (binary versions 4 to 6), little-endian:
    u32 version, str spec name, u32 spec revision, u32 variable count,
    per variable: str name, u8 rank, u32 dims[rank], u8 dtype, u32 byte count, data;
    u32 alias count, per alias: str alias, str target.
    str = u16 length (with the closing NUL) + bytes.
    dtype: 0 float32, 1 int8, 2 int16, 3 int32, 4 float16, 5 bfloat16. Quantized int8 weights
    come with a float32 "<name>_scale" (one scale per output row: value = int8 / scale).

whisper.cpp's ggml file (every integer i32, little-endian):
    magic 0x67676d6c, n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype (1: 2-D weights in f16);
    mel filters: n_mels, n_fft_bins, then n_mels*n_fft_bins f32;
    vocabulary: count, then per token: length, bytes (ordinary tokens only; whisper.cpp adds
    the special tokens itself);
    tensors: n_dims, name length, type (0 f32, 1 f16), dims innermost first, name, data.
"""

import json
import math
import struct
import sys

import numpy as np

DTYPES = {0: np.float32, 1: np.int8, 2: np.int16, 3: np.int32, 4: np.float16}
BFLOAT16 = 5


class ConversionError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# CTranslate2 model.bin


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ConversionError("model.bin: truncated at byte %d" % self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def string(self):
        raw = bytes(self.take(self.u16()))
        return raw.rstrip(b"\0").decode("utf-8")


def read_ct2(path):
    """Returns (spec name, {name: ndarray}) with aliases resolved."""
    with open(path, "rb") as f:
        data = memoryview(f.read())
    r = _Reader(data)
    version = r.u32()
    if not 4 <= version <= 6:
        raise ConversionError("model.bin: unsupported binary version %d" % version)
    spec = r.string()
    r.u32()  # spec revision
    variables = {}
    for _ in range(r.u32()):
        name = r.string()
        rank = r.u8()
        shape = tuple(r.u32() for _ in range(rank))
        dtype_id = r.u8()
        nbytes = r.u32()
        raw = r.take(nbytes)
        count = int(np.prod(shape, dtype=np.int64)) if shape else 1
        if dtype_id == BFLOAT16:
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            array = bits.view(np.float32)
        elif dtype_id in DTYPES:
            array = np.frombuffer(raw, dtype=np.dtype(DTYPES[dtype_id]).newbyteorder("<"))
        else:
            raise ConversionError("model.bin: %s has unknown data type %d" % (name, dtype_id))
        if array.size != count:
            raise ConversionError("model.bin: %s holds %d values for shape %s" % (name, array.size, shape))
        variables[name] = array.reshape(shape)
    for _ in range(r.u32()):
        alias = r.string()
        target = r.string()
        if target not in variables:
            raise ConversionError("model.bin: alias %s names missing %s" % (alias, target))
        variables[alias] = variables[target]
    if r.pos != len(data):
        raise ConversionError("model.bin: %d trailing bytes" % (len(data) - r.pos))
    return spec, variables


def weight(variables, name):
    """A weight as float32, undoing int8 quantization where the model uses it."""
    if name not in variables:
        raise ConversionError("model.bin: %s is missing" % name)
    value = variables[name]
    if value.dtype == np.int8:
        scale = variables.get(name + "_scale")
        if scale is None:
            raise ConversionError("model.bin: int8 %s has no scale" % name)
        scale = np.asarray(scale, dtype=np.float32)
        if scale.ndim == 1:
            scale = scale.reshape((-1,) + (1,) * (value.ndim - 1))
        return value.astype(np.float32) / scale
    return value.astype(np.float32)


def scalar(variables, name):
    return int(np.asarray(variables[name]).reshape(-1)[0])


# ---------------------------------------------------------------------------------------------
# Mel filter bank (Slaney mel scale and area normalization, as Whisper was trained with)


# The logarithms and exponentials go through Python's math module, one value at a time: numpy may
# pick a vectorized implementation by CPU, and its last bit could then differ between machines,
# which would change the output's SHA-256.
_F_SP = 200.0 / 3
_MIN_LOG_HZ = 1000.0
_MIN_LOG_MEL = _MIN_LOG_HZ / _F_SP
_LOGSTEP = math.log(6.4) / 27.0


def _hz_to_mel(hz):
    if hz >= _MIN_LOG_HZ:
        return _MIN_LOG_MEL + math.log(hz / _MIN_LOG_HZ) / _LOGSTEP
    return hz / _F_SP


def _mel_to_hz(mel):
    if mel >= _MIN_LOG_MEL:
        return _MIN_LOG_HZ * math.exp(_LOGSTEP * (mel - _MIN_LOG_MEL))
    return _F_SP * mel


def mel_filters(sample_rate=16000, n_fft=400, n_mels=80):
    fft_freqs = np.linspace(0, sample_rate / 2, 1 + n_fft // 2)
    mels = np.linspace(_hz_to_mel(0.0), _hz_to_mel(sample_rate / 2.0), n_mels + 2)
    mel_points = np.array([_mel_to_hz(float(m)) for m in mels], dtype=np.float64)
    fdiff = np.diff(mel_points)
    ramps = np.subtract.outer(mel_points, fft_freqs)
    weights = np.zeros((n_mels, 1 + n_fft // 2), dtype=np.float32)
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_points[2:n_mels + 2] - mel_points[:n_mels])
    weights *= enorm[:, np.newaxis]
    return weights.astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Vocabulary


def _byte_decoder():
    """The inverse of GPT-2's byte-to-printable-character table used by byte-level BPE."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    chars = printable[:]
    n = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(printable, chars)}


def vocabulary(tokenizer_path):
    """The ordinary tokens' bytes in id order: every id below the end-of-text token."""
    with open(tokenizer_path, "rb") as f:
        tokenizer = json.load(f)
    vocab = tokenizer["model"]["vocab"]
    specials = {t["content"]: t["id"] for t in tokenizer.get("added_tokens", [])}
    eot = specials.get("<|endoftext|>", vocab.get("<|endoftext|>"))
    if eot is None:
        raise ConversionError("tokenizer.json: no <|endoftext|> token")
    decoder = _byte_decoder()
    tokens = [None] * eot
    for text, token_id in vocab.items():
        if token_id >= eot:
            continue
        try:
            tokens[token_id] = bytes(decoder[c] for c in text)
        except KeyError as e:
            raise ConversionError("tokenizer.json: token %d has a character outside the byte table: %r"
                                  % (token_id, e.args[0]))
    missing = [i for i, t in enumerate(tokens) if t is None]
    if missing:
        raise ConversionError("tokenizer.json: %d ids below %d have no token (first %d)"
                              % (len(missing), eot, missing[0]))
    return tokens


# ---------------------------------------------------------------------------------------------
# Tensors under whisper.cpp's names


def _layer_count(variables, prefix):
    n = 0
    while ("%s/layer_%d/ffn/linear_0/weight" % (prefix, n)) in variables:
        n += 1
    return n


def tensors(variables):
    """Yields (whisper.cpp name, float32 array) in the order of the original checkpoint."""
    def linear(src, dst):
        yield dst + ".weight", weight(variables, src + "/weight")
        yield dst + ".bias", weight(variables, src + "/bias")

    def norm(src, dst):
        yield dst + ".weight", weight(variables, src + "/gamma")
        yield dst + ".bias", weight(variables, src + "/beta")

    def split(src, dsts):
        # Fused projections stack their outputs along the first axis. The key projection has
        # no bias in Whisper (a constant key bias does not change attention), so it is dropped.
        w = weight(variables, src + "/weight")
        b = weight(variables, src + "/bias")
        n = len(dsts)
        if w.shape[0] % n or b.shape[0] != w.shape[0]:
            raise ConversionError("model.bin: %s has shape %s, not %d stacked projections" % (src, w.shape, n))
        for ws, bs, dst in zip(np.split(w, n), np.split(b, n), dsts):
            yield dst + ".weight", ws
            if not dst.endswith(".key"):
                yield dst + ".bias", bs

    yield "encoder.positional_embedding", weight(variables, "encoder/position_encodings/encodings")
    for i in (1, 2):
        yield "encoder.conv%d.weight" % i, weight(variables, "encoder/conv%d/weight" % i)
        bias = weight(variables, "encoder/conv%d/bias" % i)
        yield "encoder.conv%d.bias" % i, bias.reshape(bias.shape[0], 1)
    for i in range(_layer_count(variables, "encoder")):
        s, d = "encoder/layer_%d/" % i, "encoder.blocks.%d." % i
        yield from norm(s + "self_attention/layer_norm", d + "attn_ln")
        yield from split(s + "self_attention/linear_0", [d + "attn.query", d + "attn.key", d + "attn.value"])
        yield from linear(s + "self_attention/linear_1", d + "attn.out")
        yield from norm(s + "ffn/layer_norm", d + "mlp_ln")
        yield from linear(s + "ffn/linear_0", d + "mlp.0")
        yield from linear(s + "ffn/linear_1", d + "mlp.2")
    yield from norm("encoder/layer_norm", "encoder.ln_post")

    yield "decoder.positional_embedding", weight(variables, "decoder/position_encodings/encodings")
    yield "decoder.token_embedding.weight", weight(variables, "decoder/embeddings/weight")
    for i in range(_layer_count(variables, "decoder")):
        s, d = "decoder/layer_%d/" % i, "decoder.blocks.%d." % i
        yield from norm(s + "self_attention/layer_norm", d + "attn_ln")
        yield from split(s + "self_attention/linear_0", [d + "attn.query", d + "attn.key", d + "attn.value"])
        yield from linear(s + "self_attention/linear_1", d + "attn.out")
        yield from norm(s + "attention/layer_norm", d + "cross_attn_ln")
        yield from linear(s + "attention/linear_0", d + "cross_attn.query")
        yield from split(s + "attention/linear_1", [d + "cross_attn.key", d + "cross_attn.value"])
        yield from linear(s + "attention/linear_2", d + "cross_attn.out")
        yield from norm(s + "ffn/layer_norm", d + "mlp_ln")
        yield from linear(s + "ffn/linear_0", d + "mlp.0")
        yield from linear(s + "ffn/linear_1", d + "mlp.2")
    yield from norm("decoder/layer_norm", "decoder.ln")


def _keeps_f32(name, array):
    # whisper.cpp holds biases, norms, the conv biases and both positional embeddings in f32.
    return array.ndim < 2 or name.endswith(".bias") or name.endswith("positional_embedding")


def convert(model_path, tokenizer_path, out_path):
    spec, variables = read_ct2(model_path)
    if spec != "WhisperSpec":
        raise ConversionError("model.bin: spec %s is not a Whisper model" % spec)
    embeddings = variables["decoder/embeddings/weight"]
    conv1 = variables["encoder/conv1/weight"]
    enc_pe = variables["encoder/position_encodings/encodings"]
    dec_pe = variables["decoder/position_encodings/encodings"]
    hparams = [
        embeddings.shape[0],                       # n_vocab
        enc_pe.shape[0],                           # n_audio_ctx
        enc_pe.shape[1],                           # n_audio_state
        scalar(variables, "encoder/num_heads"),    # n_audio_head
        _layer_count(variables, "encoder"),        # n_audio_layer
        dec_pe.shape[0],                           # n_text_ctx
        dec_pe.shape[1],                           # n_text_state
        scalar(variables, "decoder/num_heads"),    # n_text_head
        _layer_count(variables, "decoder"),        # n_text_layer
        conv1.shape[1],                            # n_mels
        1,                                         # ftype: f16 weights
    ]
    filters = mel_filters(n_mels=hparams[9])
    tokens = vocabulary(tokenizer_path)

    with open(out_path, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", *hparams))
        out.write(struct.pack("<ii", *filters.shape))
        out.write(filters.astype("<f4").tobytes())
        out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            out.write(struct.pack("<i", len(token)))
            out.write(token)
        count = 0
        for name, array in tensors(variables):
            if _keeps_f32(name, array):
                data, ftype = array.astype("<f4"), 0
            else:
                data, ftype = array.astype("<f2"), 1
            encoded = name.encode("utf-8")
            out.write(struct.pack("<iii", data.ndim, len(encoded), ftype))
            out.write(struct.pack("<%di" % data.ndim, *reversed(data.shape)))
            out.write(encoded)
            out.write(np.ascontiguousarray(data).tobytes())
            count += 1
    return hparams, len(tokens), count


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: %s MODEL.BIN TOKENIZER.JSON OUT.BIN\n" % argv[0])
        return 2
    try:
        hparams, n_tokens, n_tensors = convert(argv[1], argv[2], argv[3])
    except (ConversionError, OSError, KeyError, ValueError) as e:
        sys.stderr.write("ct2_whisper_to_ggml: %s\n" % e)
        return 1
    sys.stderr.write("ct2_whisper_to_ggml: n_vocab %d, audio %d layers, text %d layers, %d tokens, %d tensors\n"
                     % (hparams[0], hparams[4], hparams[8], n_tokens, n_tensors))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
