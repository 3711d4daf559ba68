// The local embedding path in onnxruntime-node, for bench/local_embedding_bench.sh:
// the same tokenizer.json (through @huggingface/tokenizers), the same model
// file and the same ONNX Runtime library, batches of 8 padded to their
// longest text, mean pooling over the mask and L2 normalisation.
// Usage: node local_embedding_peer.cjs <node_modules> <model.onnx> <tokenizer.json> <texts.json> <rounds>
// Prints {"textsPerSecond": …, "tokenizerTextsPerSecond": …}.
const fs = require("node:fs");
const path = require("node:path");
const [modulesArg, modelPath, tokenizerPath, textsPath, roundsText] = process.argv.slice(2);
const modules = path.resolve(modulesArg);
const ort = require(`${modules}/onnxruntime-node`);
const { Tokenizer } = require(`${modules}/@huggingface/tokenizers/dist/tokenizers.cjs`);

const rounds = Number(roundsText || 3);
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
  let start = process.hrtime.bigint();
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < texts.length; i += 8) await embed(session, texts.slice(i, i + 8));
  }
  const embedSeconds = Number(process.hrtime.bigint() - start) / 1e9;
  start = process.hrtime.bigint();
  const tokenizerRounds = rounds * 20;
  for (let r = 0; r < tokenizerRounds; r++) for (const t of texts) encode(t);
  const tokenizeSeconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({
    textsPerSecond: (rounds * texts.length) / embedSeconds,
    tokenizerTextsPerSecond: (tokenizerRounds * texts.length) / tokenizeSeconds,
  }));
}
main().catch((e) => { console.error(e); process.exit(1); });
