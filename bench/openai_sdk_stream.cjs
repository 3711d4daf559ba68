// The official openai SDK decoding a streamed chat reply from the loopback
// server of bench/chat_stream_bench.cpp, which starts this script once and
// sends it one command per line on standard input, each answered with one
// line of JSON (so that the benchmark alternates a stream of ours and one of
// the SDK's, round by round):
//   throughput BASE_URL
//     one timed stream of the recording (the first is preceded by an
//     untimed one); {"seconds", "items", "content_chars"}
//   latency BASE_URL
//     one paced stream whose contents are the server's write times (steady
//     clock, nanoseconds); {"latencies_us": [...]}
// TARSK_OPENAI_SDK_DIR names the folder whose node_modules holds openai.
'use strict';

const path = require('path');

function newClient(baseURL) {
  const sdkDir = process.env.TARSK_OPENAI_SDK_DIR;
  if (!sdkDir) throw new Error('TARSK_OPENAI_SDK_DIR is not set');
  const OpenAI = require(path.resolve(sdkDir, 'node_modules', 'openai')).default;
  return new OpenAI({ apiKey: 'sk-bench', baseURL, maxRetries: 0, timeout: 600000 });
}

async function stream(baseURL, onChunk) {
  const reply = await newClient(baseURL).chat.completions.create({
    model: 'gpt-4o',
    messages: [{ role: 'user', content: 'Write a long answer.' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  for await (const chunk of reply) onChunk(chunk);
}

let warmed = false;

async function throughput(baseURL) {
  let items = 0;
  let contentChars = 0;
  const count = (chunk) => {
    items += 1;
    const delta = chunk.choices.length > 0 ? chunk.choices[0].delta : undefined;
    if (delta && delta.content) contentChars += delta.content.length;
  };
  if (!warmed) {
    await stream(baseURL, count);
    warmed = true;
  }
  items = 0;
  contentChars = 0;
  const start = process.hrtime.bigint();
  await stream(baseURL, count);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, items, content_chars: contentChars };
}

async function latency(baseURL) {
  const latencies = [];
  await stream(baseURL, (chunk) => {
    const now = process.hrtime.bigint();  // CLOCK_MONOTONIC, as the server's steady clock
    const delta = chunk.choices.length > 0 ? chunk.choices[0].delta : undefined;
    if (delta && delta.content) latencies.push(Number(now - BigInt(delta.content)) / 1000);
  });
  return { latencies_us: latencies };
}

(async () => {
  const readline = require('readline');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const [mode, baseURL] = line.split(' ');
    const result = mode === 'latency' ? await latency(baseURL) : await throughput(baseURL);
    process.stdout.write(JSON.stringify(result) + '\n');
  }
})().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
