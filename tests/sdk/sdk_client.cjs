// The official SDKs as clients of the loopback fakes (tests/sdk_fakes_test.cpp):
//   node sdk_client.cjs MODE BASE_URL
// MODE is anthropic-stream, anthropic-models, gemini-stream or gemini-models.
// Prints one line "RESULT " followed by what the SDK read, as JSON.
// TARSK_SDK_DIR names the folder whose node_modules holds the SDKs.
'use strict';

const path = require('path');

const [mode, baseUrl] = process.argv.slice(2);

function sdk(name) {
  const dir = process.env.TARSK_SDK_DIR;
  if (!dir) throw new Error('TARSK_SDK_DIR is not set');
  return require(path.resolve(dir, 'node_modules', name));
}

function anthropic() {
  const Anthropic = sdk('@anthropic-ai/sdk').default;
  return new Anthropic({ apiKey: 'sk-ant-sdk-check', baseURL: baseUrl, maxRetries: 0 });
}

function gemini() {
  const { GoogleGenAI } = sdk('@google/genai');
  return new GoogleGenAI({ apiKey: 'AIza-sdk-check', httpOptions: { baseUrl } });
}

async function anthropicStream() {
  const stream = anthropic().messages.stream({
    model: 'claude-sonnet-4-5',
    max_tokens: 1024,
    messages: [{ role: 'user', content: 'Weather in Oslo?' }],
  });
  let events = 0;
  stream.on('streamEvent', () => { events += 1; });
  const message = await stream.finalMessage();
  const out = { events, text: '', thinking: '', tool_uses: [], stop_reason: message.stop_reason,
    usage: { input_tokens: message.usage.input_tokens, output_tokens: message.usage.output_tokens } };
  for (const block of message.content) {
    if (block.type === 'text') out.text += block.text;
    if (block.type === 'thinking') out.thinking += block.thinking;
    if (block.type === 'tool_use') out.tool_uses.push({ id: block.id, name: block.name, input: block.input });
  }
  return out;
}

async function anthropicModels() {
  const page = await anthropic().models.list();
  return { models: page.data.map((m) => ({ id: m.id, display_name: m.display_name })) };
}

async function geminiStream() {
  const stream = await gemini().models.generateContentStream({
    model: 'gemini-2.5-flash',
    contents: 'Weather in Oslo?',
  });
  const out = { chunks: 0, text: '', thinking: '', function_calls: [], finish_reason: null, usage: null };
  for await (const chunk of stream) {
    out.chunks += 1;
    const candidate = (chunk.candidates || [])[0];
    if (candidate && candidate.content && candidate.content.parts) {
      for (const part of candidate.content.parts) {
        if (part.text !== undefined) {
          if (part.thought) out.thinking += part.text; else out.text += part.text;
        }
        if (part.functionCall) out.function_calls.push({ name: part.functionCall.name, args: part.functionCall.args });
      }
    }
    if (candidate && candidate.finishReason) out.finish_reason = candidate.finishReason;
    if (chunk.usageMetadata) {
      out.usage = { prompt: chunk.usageMetadata.promptTokenCount || 0,
        candidates: chunk.usageMetadata.candidatesTokenCount || 0, total: chunk.usageMetadata.totalTokenCount || 0 };
    }
  }
  return out;
}

async function geminiModels() {
  const pager = await gemini().models.list();
  const models = [];
  for await (const model of pager) models.push({ name: model.name, display_name: model.displayName });
  return { models };
}

const modes = {
  'anthropic-stream': anthropicStream,
  'anthropic-models': anthropicModels,
  'gemini-stream': geminiStream,
  'gemini-models': geminiModels,
};

(async () => {
  if (!modes[mode]) throw new Error(`unknown mode ${mode}`);
  const result = await modes[mode]();
  process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
})().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
