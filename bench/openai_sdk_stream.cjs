// The official openai SDK decoding a streamed chat reply from the loopback
// server of bench/chat_stream_bench.cpp, which starts this script:
//   node openai_sdk_stream.cjs throughput BASE_URL RUNS
//     one warm-up stream, then RUNS timed streams of the recording;
//     prints {"seconds_per_stream", "items", "content_chars"}
//   node openai_sdk_stream.cjs latency BASE_URL
//     one paced stream whose contents are the server's write times (steady
//     clock, nanoseconds); prints {"latencies_us": [...]}
//   node openai_sdk_stream.cjs summary RESULTS_JSON
//     the benchmark program's JSON results side by side, with the ratios
// TARSK_OPENAI_SDK_DIR names the folder whose node_modules holds openai.
'use strict';

const fs = require('fs');
const path = require('path');

const [mode, target, runsText] = process.argv.slice(2);

function newClient(baseURL) {
  const sdkDir = process.env.TARSK_OPENAI_SDK_DIR;
  if (!sdkDir) throw new Error('TARSK_OPENAI_SDK_DIR is not set');
  const OpenAI = require(path.resolve(sdkDir, 'node_modules', 'openai')).default;
  return new OpenAI({ apiKey: 'sk-bench', baseURL, maxRetries: 0, timeout: 600000 });
}

let client;

async function stream(onChunk) {
  const reply = await client.chat.completions.create({
    model: 'gpt-4o',
    messages: [{ role: 'user', content: 'Write a long answer.' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  for await (const chunk of reply) onChunk(chunk);
}

async function throughput(runs) {
  let items = 0;
  let contentChars = 0;
  const count = (chunk) => {
    items += 1;
    const delta = chunk.choices.length > 0 ? chunk.choices[0].delta : undefined;
    if (delta && delta.content) contentChars += delta.content.length;
  };
  await stream(count);  // warm-up
  let total = 0n;
  for (let i = 0; i < runs; i += 1) {
    items = 0;
    contentChars = 0;
    const start = process.hrtime.bigint();
    await stream(count);
    total += process.hrtime.bigint() - start;
  }
  return { seconds_per_stream: Number(total) / 1e9 / runs, items, content_chars: contentChars };
}

async function latency() {
  const latencies = [];
  await stream((chunk) => {
    const now = process.hrtime.bigint();  // CLOCK_MONOTONIC, as the server's steady clock
    const delta = chunk.choices.length > 0 ? chunk.choices[0].delta : undefined;
    if (delta && delta.content) latencies.push(Number(now - BigInt(delta.content)) / 1000);
  });
  return { latencies_us: latencies };
}

function summary(file) {
  const results = JSON.parse(fs.readFileSync(file, 'utf8')).benchmarks;
  const find = (prefix) => results.find((b) => b.name.startsWith(prefix) && !b.error_occurred);
  const tarsk = find('BM_ChatStream_Tarsk_Throughput');
  const sdk = find('BM_ChatStream_OpenAiSdk_Throughput');
  const tarskDelay = find('BM_ChatStream_Tarsk_Latency');
  const sdkDelay = find('BM_ChatStream_OpenAiSdk_Latency');
  const bodyOnly = find('BM_ChatStream_Tarsk_BodyOnly/');
  const sseReader = find('BM_ChatStream_Tarsk_SseReaderInMemory/');
  const decodeQuick = find('BM_ChatStream_Tarsk_DecodeInMemory/0/');
  const decodeStrict = find('BM_ChatStream_Tarsk_DecodeInMemory/1/');
  const mb = (b) => (b ? b.bytes_per_second / 1e6 : NaN);
  const ms = (b) => (b ? b.real_time : NaN);  // time_unit is ms
  const field = (b, key) => (b ? b[key] : NaN);
  const usPerEvent = (b) => (ms(b) * 1000) / field(b, 'items');
  const fixed = (x, digits) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
  const rows = [
    ['decode throughput (MB/s)', mb(tarsk), mb(sdk), mb(tarsk) / mb(sdk), 1],
    ['time per stream (ms)', ms(tarsk), ms(sdk), ms(sdk) / ms(tarsk), 0],
    ['items per second', field(tarsk, 'items_per_s'), field(sdk, 'items_per_s'),
      field(tarsk, 'items_per_s') / field(sdk, 'items_per_s'), 0],
    ['time per event (us)', usPerEvent(tarsk), usPerEvent(sdk), usPerEvent(sdk) / usPerEvent(tarsk), 2],
    ['delay per chunk, mean (us)', field(tarskDelay, 'mean_us'), field(sdkDelay, 'mean_us'),
      field(sdkDelay, 'mean_us') / field(tarskDelay, 'mean_us'), 1],
    ['delay per chunk, p50 (us)', field(tarskDelay, 'p50_us'), field(sdkDelay, 'p50_us'),
      field(sdkDelay, 'p50_us') / field(tarskDelay, 'p50_us'), 1],
    ['delay per chunk, p99 (us)', field(tarskDelay, 'p99_us'), field(sdkDelay, 'p99_us'),
      field(sdkDelay, 'p99_us') / field(tarskDelay, 'p99_us'), 1],
  ];
  const recordingMb = tarsk ? (tarsk.bytes_per_second * tarsk.real_time) / 1e9 : NaN;
  const lines = [
    `Chat stream: a recorded chat-completions stream of ${fixed(recordingMb, 1)} MB, ` +
      'served over loopback to both clients',
    'ratio: how many times better Tarsk is (above 1: Tarsk faster)',
    '',
    `${'metric'.padEnd(28)}${'Tarsk'.padStart(12)}${'openai SDK'.padStart(14)}${'ratio'.padStart(9)}`,
  ];
  for (const [name, ours, theirs, ratio, digits] of rows) {
    lines.push(`${name.padEnd(28)}${fixed(ours, digits).padStart(12)}${fixed(theirs, digits).padStart(14)}` +
      `${(fixed(ratio, 2) + 'x').padStart(9)}`);
  }
  // Tarsk from memory: the SSE reader alone (the ceiling), then with the
  // parser, with and without the quick reader.
  const readerUs = sseReader ? (ms(sseReader) * 1000) / sseReader.events : NaN;
  const memoryRow = (name, b, count) =>
    `  ${name.padEnd(30)}${fixed(mb(b), 1).padStart(8)} MB/s ${fixed((ms(b) * 1000) / count, 2).padStart(7)} us per event`;
  lines.push('', 'Tarsk from memory, without the network and the hand-over between threads:');
  if (sseReader) lines.push(memoryRow('SSE reader alone', sseReader, sseReader.events));
  if (decodeQuick) lines.push(memoryRow('SSE reader and parser', decodeQuick, decodeQuick.items));
  if (decodeStrict) lines.push(memoryRow('the same, strict reader only', decodeStrict, decodeStrict.items));
  if (bodyOnly) {
    lines.push('', `The body's bytes alone over loopback (no decoding): ${fixed(mb(bodyOnly), 1)} MB/s, ` +
      `${fixed((ms(bodyOnly) * 1000) / field(tarsk, 'items'), 2)} us per event.`);
  }
  lines.push('', `The whole stream reads at ${fixed((100 * mb(tarsk)) / mb(sseReader), 1)}% of the SSE ` +
    `reader's own speed: ${fixed(usPerEvent(tarsk) - readerUs, 2)} us per event go to the network, ` +
    'the decoding and the hand-over.');
  process.stdout.write(lines.join('\n') + '\n');
}

(async () => {
  if (mode === 'summary') {
    summary(target);
    return;
  }
  client = newClient(target);
  const result = mode === 'latency' ? await latency() : await throughput(Number(runsText || 5));
  process.stdout.write(JSON.stringify(result));
})().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
