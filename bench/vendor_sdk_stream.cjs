// The official Anthropic and Gemini SDKs decoding a streamed reply from the
// loopback server of bench/vendor_stream_bench.cpp, which starts this script:
//   node vendor_sdk_stream.cjs throughput VENDOR BASE_URL RUNS
//     one warm-up stream, then RUNS timed streams of the recording;
//     prints {"seconds_per_stream", "items", "content_chars"}
//   node vendor_sdk_stream.cjs latency VENDOR BASE_URL
//     one paced stream whose text pieces are the server's write times
//     (steady clock, nanoseconds); prints {"latencies_us": [...]}
//   node vendor_sdk_stream.cjs summary RESULTS_JSON
//     the benchmark program's JSON results side by side, with the ratios
// VENDOR is anthropic or gemini. TARSK_SDK_DIR names the folder whose
// node_modules holds @anthropic-ai/sdk and @google/genai.
'use strict';

const fs = require('fs');
const path = require('path');

const [mode, ...rest] = process.argv.slice(2);

function sdk(name) {
  const dir = process.env.TARSK_SDK_DIR;
  if (!dir) throw new Error('TARSK_SDK_DIR is not set');
  return require(path.resolve(dir, 'node_modules', name));
}

// Calls onText(text) for every text piece of one streamed reply; gives the
// number of items the SDK handed out.
function streamer(vendor, baseUrl) {
  if (vendor === 'anthropic') {
    const Anthropic = sdk('@anthropic-ai/sdk').default;
    const client = new Anthropic({ apiKey: 'bench-key', baseURL: baseUrl, maxRetries: 0, timeout: 600000 });
    return async (onText) => {
      const stream = await client.messages.create({
        model: 'claude-sonnet-4-5', max_tokens: 1024, stream: true,
        messages: [{ role: 'user', content: 'Write a long answer.' }],
      });
      let items = 0;
      for await (const event of stream) {
        items += 1;
        if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') onText(event.delta.text);
      }
      return items;
    };
  }
  const { GoogleGenAI } = sdk('@google/genai');
  const ai = new GoogleGenAI({ apiKey: 'bench-key', httpOptions: { baseUrl, timeout: 600000 } });
  return async (onText) => {
    const stream = await ai.models.generateContentStream({ model: 'gemini-2.5-flash', contents: 'Write a long answer.' });
    let items = 0;
    for await (const chunk of stream) {
      items += 1;
      const candidate = (chunk.candidates || [])[0];
      const parts = candidate && candidate.content ? candidate.content.parts || [] : [];
      for (const part of parts) if (typeof part.text === 'string' && !part.thought) onText(part.text);
    }
    return items;
  };
}

async function throughput(vendor, baseUrl, runs) {
  const stream = streamer(vendor, baseUrl);
  let contentChars = 0;
  const count = (text) => { contentChars += text.length; };
  await stream(count);  // warm-up
  let total = 0n;
  let items = 0;
  for (let i = 0; i < runs; i += 1) {
    contentChars = 0;
    const start = process.hrtime.bigint();
    items = await stream(count);
    total += process.hrtime.bigint() - start;
  }
  return { seconds_per_stream: Number(total) / 1e9 / runs, items, content_chars: contentChars };
}

async function latency(vendor, baseUrl) {
  const latencies = [];
  await streamer(vendor, baseUrl)((text) => {
    const now = process.hrtime.bigint();  // CLOCK_MONOTONIC, as the server's steady clock
    latencies.push(Number(now - BigInt(text)) / 1000);
  });
  return { latencies_us: latencies };
}

function summary(file) {
  const results = JSON.parse(fs.readFileSync(file, 'utf8')).benchmarks;
  const find = (name) => results.find((b) => b.name.startsWith(name) && !b.error_occurred);
  const fixed = (x, digits) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
  const lines = ['ratio: how many times better Tarsk is (above 1: Tarsk faster)', ''];
  for (const [vendor, sdkName] of [['anthropic', '@anthropic-ai/sdk'], ['gemini', '@google/genai']]) {
    const tarsk = find(`BM_VendorStream_Tarsk_Throughput/${vendor}`);
    const theirs = find(`BM_VendorStream_Sdk_Throughput/${vendor}`);
    const tarskDelay = find(`BM_VendorStream_Tarsk_Latency/${vendor}`);
    const sdkDelay = find(`BM_VendorStream_Sdk_Latency/${vendor}`);
    const mb = (b) => (b ? b.bytes_per_second / 1e6 : NaN);
    const ms = (b) => (b ? b.real_time : NaN);
    const field = (b, key) => (b ? b[key] : NaN);
    const recordingMb = tarsk ? (tarsk.bytes_per_second * tarsk.real_time) / 1e9 : NaN;
    const rows = [
      ['decode throughput (MB/s)', mb(tarsk), mb(theirs), mb(tarsk) / mb(theirs), 1],
      ['time per stream (ms)', ms(tarsk), ms(theirs), ms(theirs) / ms(tarsk), 0],
      ['items per second', field(tarsk, 'items_per_s'), field(theirs, 'items_per_s'),
        field(tarsk, 'items_per_s') / field(theirs, 'items_per_s'), 0],
      ['delay per chunk, mean (us)', field(tarskDelay, 'mean_us'), field(sdkDelay, 'mean_us'),
        field(sdkDelay, 'mean_us') / field(tarskDelay, 'mean_us'), 1],
      ['delay per chunk, p50 (us)', field(tarskDelay, 'p50_us'), field(sdkDelay, 'p50_us'),
        field(sdkDelay, 'p50_us') / field(tarskDelay, 'p50_us'), 1],
      ['delay per chunk, p99 (us)', field(tarskDelay, 'p99_us'), field(sdkDelay, 'p99_us'),
        field(sdkDelay, 'p99_us') / field(tarskDelay, 'p99_us'), 1],
    ];
    lines.push(`${vendor}: a recorded stream of ${fixed(recordingMb, 1)} MB, served over loopback to both clients`);
    lines.push(`${'metric'.padEnd(28)}${'Tarsk'.padStart(12)}${sdkName.padStart(20)}${'ratio'.padStart(9)}`);
    for (const [name, ours, other, ratio, digits] of rows) {
      lines.push(`${name.padEnd(28)}${fixed(ours, digits).padStart(12)}${fixed(other, digits).padStart(20)}` +
        `${(fixed(ratio, 2) + 'x').padStart(9)}`);
    }
    const decode = find(`BM_VendorStream_Tarsk_DecodeInMemory/${vendor}`);
    if (decode) lines.push(`Tarsk decoding alone, from memory: ${fixed(mb(decode), 1)} MB/s`);
    lines.push('');
  }
  process.stdout.write(lines.join('\n'));
}

(async () => {
  if (mode === 'summary') {
    summary(rest[0]);
    return;
  }
  const [vendor, baseUrl, runsText] = rest;
  const result = mode === 'latency' ? await latency(vendor, baseUrl)
    : await throughput(vendor, baseUrl, Number(runsText || 3));
  process.stdout.write(JSON.stringify(result));
})().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
