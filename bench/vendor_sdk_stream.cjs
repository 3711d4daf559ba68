// The official Anthropic and Gemini SDKs decoding a streamed reply from the
// loopback server of bench/vendor_stream_bench.cpp, which starts this script
// once and sends it one command per line on standard input, each answered
// with one line of JSON:
//   throughput VENDOR BASE_URL
//     one timed stream of the recording (the first of each vendor is
//     preceded by an untimed one); {"seconds", "items", "content_chars"}
//   latency VENDOR BASE_URL
//     one paced stream whose text pieces are the server's write times
//     (steady clock, nanoseconds); {"latencies_us": [...]}
// VENDOR is anthropic or gemini. TARSK_SDK_DIR names the folder whose
// node_modules holds @anthropic-ai/sdk and @google/genai.
'use strict';

const path = require('path');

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

const warmed = new Set();

async function throughput(vendor, baseUrl) {
  const stream = streamer(vendor, baseUrl);
  let contentChars = 0;
  const count = (text) => { contentChars += text.length; };
  if (!warmed.has(vendor)) {
    await stream(count);
    warmed.add(vendor);
  }
  contentChars = 0;
  const start = process.hrtime.bigint();
  const items = await stream(count);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, items, content_chars: contentChars };
}

async function latency(vendor, baseUrl) {
  const latencies = [];
  await streamer(vendor, baseUrl)((text) => {
    const now = process.hrtime.bigint();  // CLOCK_MONOTONIC, as the server's steady clock
    latencies.push(Number(now - BigInt(text)) / 1000);
  });
  return { latencies_us: latencies };
}

(async () => {
  const readline = require('readline');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const [mode, vendor, baseUrl] = line.split(' ');
    const result = mode === 'latency' ? await latency(vendor, baseUrl) : await throughput(vendor, baseUrl);
    process.stdout.write(JSON.stringify(result) + '\n');
  }
})().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
