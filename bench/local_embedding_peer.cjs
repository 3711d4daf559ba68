// The local embedding path in onnxruntime-node, the peer of
// bench/local_embedding_bench.cpp: the same tokenizer.json (through
// @huggingface/tokenizers), the same model file and the same ONNX Runtime
// library, batches of 8 padded to their longest text, mean pooling over the
// mask and L2 normalisation.
// Usage: node local_embedding_peer.cjs <node_modules> <model.onnx> <tokenizer.json> <texts.json>
// Then one command per line on standard input, each answered with one line:
//   embed      every text embedded once; texts per second
//   tokenize   every text tokenized 20 times; texts per second
const fs = require("node:fs");
const path = require("node:path");
const [modulesArg, modelPath, tokenizerPath, textsPath] = process.argv.slice(2);
const modules = path.resolve(modulesArg);
const ort = require(`${modules}/onnxruntime-node`);
const { Tokenizer } = require(`${modules}/@huggingface/tokenizers/dist/tokenizers.cjs`);

const tokenizer = new Tokenizer(JSON.parse(fs.readFileSync(tokenizerPath, "utf8")), {});
const texts = JSON.parse(fs.readFileSync(textsPath, "utf8"));
const padId = 1;

function encode(text) {
  let ids = tokenizer.encode(text).ids;
  if (ids.length > 512) ids = ids.slice(0, 511).concat([ids[ids.length - 1]]);
  return ids;
}

async function embed(session, batch) {
  const encoded = batch.map(encode);
  const seq = Math.max(...encoded.map((e) => e.length));
  const n = batch.length * seq;
  const ids = new BigInt64Array(n).fill(BigInt(padId));
  const mask = new BigInt64Array(n);
  const types = new BigInt64Array(n);
  encoded.forEach((e, row) => e.forEach((id, i) => {
    ids[row * seq + i] = BigInt(id);
    mask[row * seq + i] = 1n;
  }));
  const shape = [batch.length, seq];
  const out = await session.run({
    input_ids: new ort.Tensor("int64", ids, shape),
    attention_mask: new ort.Tensor("int64", mask, shape),
    token_type_ids: new ort.Tensor("int64", types, shape),
  });
  const hidden = out.last_hidden_state;
  const dim = hidden.dims[2];
  const vectors = [];
  for (let row = 0; row < batch.length; row++) {
    const v = new Float32Array(dim);
    let count = 0;
    for (let t = 0; t < seq; t++) {
      if (mask[row * seq + t] === 0n) continue;
      count++;
      const base = (row * seq + t) * dim;
      for (let k = 0; k < dim; k++) v[k] += hidden.data[base + k];
    }
    let norm = 0;
    for (let k = 0; k < dim; k++) { v[k] /= Math.max(count, 1); norm += v[k] * v[k]; }
    norm = Math.sqrt(norm);
    if (norm >= 1e-12) for (let k = 0; k < dim; k++) v[k] /= norm;
    vectors.push(v);
  }
  return vectors;
}

async function main() {
  const session = await ort.InferenceSession.create(modelPath);
  await embed(session, texts.slice(0, 8));  // warm-up
  const readline = require("node:readline");
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const start = process.hrtime.bigint();
    let count = 0;
    if (line === "embed") {
      for (let i = 0; i < texts.length; i += 8) await embed(session, texts.slice(i, i + 8));
      count = texts.length;
    } else if (line === "tokenize") {
      for (let r = 0; r < 20; r++) for (const t of texts) encode(t);
      count = 20 * texts.length;
    } else {
      throw new Error(`unknown command: ${line}`);
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(`${count / seconds}\n`);
  }
}
main().catch((e) => { console.error(e); process.exit(1); });
