#!/usr/bin/env bash
# The built-in embedding path beside onnxruntime-node running the same model
# file (a synthetic encoder of multilingual-e5-small's shape written by
# python3-onnx) through the same ONNX Runtime library and the same
# tokenizer.json (a sentencepiece Unigram model trained on a multilingual
# corpus), and our tokenizer beside @huggingface/tokenizers, in interleaved
# rounds. Prints texts per second of each (minimum and median) and the ratios
# (goal for the embedding path: >= 0.95). Extra arguments go to the
# benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

library=$(tests/onnx_peer/install.sh)
modules=.cache/onnx-peer/node_modules
work=.cache/bench/local-embedding
home=$work/home
artifact=$home/models/embeddings/multilingual-e5-small/761b726
mkdir -p "$artifact/onnx"

if [ ! -f "$artifact/onnx/model_int8.onnx" ]; then
  /usr/bin/python3 bench/local_embedding_model.py "$artifact/onnx/model_int8.onnx"
fi
if [ ! -f "$artifact/tokenizer.json" ]; then
  /usr/bin/python3 - "$work/corpus.txt" "$work/texts.json" <<'PY'
import json, sys
lines = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Machine learning models turn text into vectors for retrieval and search.",
    "Der schnelle braune Fuchs springt über den faulen Hund am Flussufer.",
    "Le renard brun rapide saute par-dessus le chien paresseux près de la rivière.",
    "Быстрая коричневая лиса прыгает через ленивую собаку у реки.",
    "敏捷的棕色狐狸跳过了河边那只懒惰的狗。机器学习模型把文本变成向量。",
    "素早い茶色の狐が川辺の怠け者の犬を飛び越える。",
    "Numbers like 12345 and 3.14159 appear in technical documents, too.",
]
with open(sys.argv[1], "w") as f:
    for _ in range(20):
        f.write("\n".join(lines) + "\n")
texts = []
for i in range(64):
    words = " ".join(lines[(i + j) % len(lines)] for j in range(2 + i % 6))
    texts.append("passage: " + words)
json.dump(texts, open(sys.argv[2], "w"), ensure_ascii=False)
PY
  spm_train --input="$work/corpus.txt" --model_prefix="$work/spm" --vocab_size=2000 \
    --model_type=unigram --hard_vocab_limit=false --character_coverage=1.0 >/dev/null 2>&1
  /usr/bin/python3 tests/onnx_peer/spm_tokenizer_json.py "$work/spm.model" "$artifact/tokenizer.json"
fi

ORT_DYLIB_PATH=$library TARSK_EMBED_BENCH_HOME=$home TARSK_EMBED_BENCH_TEXTS=$work/texts.json \
  TARSK_EMBED_BENCH_PEER=$modules scripts/bench --benchmark_filter='^BM_LocalEmbedding_' "$@"
