#!/usr/bin/env python3
"""Writes a sentencepiece Unigram model as a tokenizer.json.

Usage: spm_tokenizer_json.py <model.model> <out.json> [--no-charsmap] [--old-metaspace]

The model file is read with a small protobuf reader of our own (pieces with
their scores and types, and the normalizer's precompiled character map).
The tokenizer gets: added tokens for the control and unknown pieces; the
normalizer Sequence[Precompiled(charsmap), Replace(" {2,}" -> " ")] (without
the Precompiled step when asked); Metaspace "▁" prepended always and split
(or the older add_prefix_space spelling); the template "<s> $A </s>"; and
the Unigram vocab with the unknown piece's id.
"""
import base64
import json
import struct
import sys


def varint(data, pos):
    result = shift = 0
    while True:
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if b < 0x80:
            return result, pos
        shift += 7


def fields(data):
    pos = 0
    while pos < len(data):
        key, pos = varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = varint(data, pos)
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = varint(data, pos)
            value, pos = data[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError(f"wire type {wire}")
        yield number, wire, value


def main():
    model_path, out_path = sys.argv[1], sys.argv[2]
    no_charsmap = "--no-charsmap" in sys.argv
    old_metaspace = "--old-metaspace" in sys.argv
    data = open(model_path, "rb").read()
    pieces, charsmap = [], b""
    for number, _, value in fields(data):
        if number == 1:  # SentencePiece
            piece, score, kind = "", 0.0, 1
            for n, _, v in fields(value):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            pieces.append((piece, score, kind))
        elif number == 3:  # NormalizerSpec
            for n, _, v in fields(value):
                if n == 2:
                    charsmap = v
    unk_id = next(i for i, p in enumerate(pieces) if p[2] == 2)
    added = [{"id": i, "content": p[0], "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for i, p in enumerate(pieces) if p[2] in (2, 3)]
    normalizers = [] if no_charsmap else [
        {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()}]
    normalizers.append({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})
    if old_metaspace:
        metaspace = {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}
    else:
        metaspace = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                     "split": True}
    ids = {p[0]: i for i, p in enumerate(pieces)}
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": normalizers},
        "pre_tokenizer": metaspace,
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [],
            "special_tokens": {
                "<s>": {"id": "<s>", "ids": [ids["<s>"]], "tokens": ["<s>"]},
                "</s>": {"id": "</s>", "ids": [ids["</s>"]], "tokens": ["</s>"]},
            },
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                    "split": True},
        "model": {"type": "Unigram", "unk_id": unk_id, "byte_fallback": False,
                  "vocab": [[p[0], p[1]] for p in pieces]},
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
