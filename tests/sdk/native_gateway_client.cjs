// The official Anthropic, Gemini and OpenAI SDKs as clients of the gateway's
// native routes (gateway/native/native_passthrough_test.cpp):
//   node native_gateway_client.cjs MODE BASE_URL API_KEY
// MODE is anthropic-whole, anthropic-stream, anthropic-api-key (the key as
// the SDK's `apiKey`), gemini-whole, gemini-stream, gemini-api-key (the key as
// the SDK's `apiKey` alone, which it sends as x-goog-api-key),
// responses-whole, responses-stream, or anthropic-error, gemini-error and
// responses-error (a call the upstream refuses: the SDK's error status and
// message), errors (those three in turn, as {anthropic, gemini, responses}),
// every-client (each SDK whole and streamed, the openai SDK's chat
// completions among them, and plain fetch: for each, "ok" or what failed);
// responses-stream-text and anthropic-stream-text read a stream
// for its text (the deltas joined, as the SDK's stream helpers join them,
// and the final message's), or the error that ends it. Prints one line
// "RESULT " followed by what the SDK read, as JSON.
// TARSK_SDK_DIR names the folder whose node_modules holds the SDKs.
'use strict';

const path = require('path');

const [mode, baseURL, apiKey] = process.argv.slice(2);
const sdk = (name) => require(path.resolve(process.env.TARSK_SDK_DIR, 'node_modules', name));

function anthropic(options) {
  const Anthropic = sdk('@anthropic-ai/sdk').default;
  return new Anthropic({ baseURL, maxRetries: 0, timeout: 60000, ...options });
}

function gemini(bearer = true) {
  const { GoogleGenAI } = sdk('@google/genai');
  const headers = bearer ? { Authorization: `Bearer ${apiKey}` } : {};
  return new GoogleGenAI({ apiKey, httpOptions: { baseUrl: baseURL, apiVersion: 'v1beta', headers } });
}

function openai() {
  const OpenAI = sdk('openai').default;
  return new OpenAI({ apiKey, baseURL: `${baseURL}/v1`, maxRetries: 0, timeout: 60000 });
}

const messages = [{ role: 'user', content: 'Weather in Oslo?' }];

async function refused(call) {
  try {
    await call();
    return { error: null };
  } catch (error) {
    return { status: error.status, message: error.message };
  }
}

async function run() {
  switch (mode) {
    case 'anthropic-whole': {
      const answer = await anthropic({ authToken: apiKey, apiKey: null })
        .messages.create({ model: 'sonnet', max_tokens: 64, messages });
      return { text: answer.content[0].text, usage: answer.usage };
    }
    case 'anthropic-stream': {
      const stream = anthropic({ authToken: apiKey, apiKey: null })
        .messages.stream({ model: 'sonnet', max_tokens: 64, messages });
      const final = await stream.finalMessage();
      return { stop_reason: final.stop_reason, blocks: final.content.map((b) => b.type), usage: final.usage };
    }
    case 'anthropic-api-key': {
      const answer = await anthropic({ apiKey }).messages.create({ model: 'sonnet', max_tokens: 64, messages });
      return { text: answer.content[0].text };
    }
    case 'gemini-whole': {
      const answer = await gemini().models.generateContent({ model: 'flash', contents: 'Weather in Oslo?' });
      return { text: answer.text, usage: answer.usageMetadata };
    }
    case 'gemini-api-key': {
      const answer = await gemini(false).models.generateContent({ model: 'flash', contents: 'Weather in Oslo?' });
      return { text: answer.text };
    }
    case 'gemini-stream': {
      try {
        const stream = await gemini().models.generateContentStream({ model: 'flash', contents: 'Weather in Oslo?' });
        let text = '';
        let usage = null;
        for await (const chunk of stream) {
          if (chunk.text) text += chunk.text;
          if (chunk.usageMetadata) usage = chunk.usageMetadata;
        }
        return { text, usage };
      } catch (error) {
        return { status: error.status, message: error.message };
      }
    }
    case 'responses-whole': {
      const answer = await openai().responses.create({ model: 'gpt', input: 'Weather in Oslo?' });
      return { text: answer.output_text, usage: answer.usage };
    }
    case 'responses-stream': {
      const stream = await openai().responses.create({ model: 'gpt', input: 'Weather in Oslo?', stream: true });
      const types = [];
      let usage = null;
      for await (const event of stream) {
        types.push(event.type);
        if (event.type === 'response.completed') usage = event.response.usage;
      }
      return { types, usage };
    }
    case 'responses-stream-text': {
      try {
        const stream = openai().responses.stream({ model: 'gpt', input: 'Weather in Oslo?' });
        let deltas = '';
        stream.on('response.output_text.delta', (event) => { deltas += event.delta; });
        const final = await stream.finalResponse();
        return { deltas, final: final.output_text };
      } catch (error) {
        return { status: error.status, message: error.message };
      }
    }
    case 'anthropic-stream-text': {
      try {
        const stream = anthropic({ authToken: apiKey, apiKey: null })
          .messages.stream({ model: 'sonnet', max_tokens: 64, messages });
        let deltas = '';
        stream.on('text', (text) => { deltas += text; });
        const final = await stream.finalMessage();
        return { deltas, final: final.content.filter((b) => b.type === 'text').map((b) => b.text).join('') };
      } catch (error) {
        return { status: error.status, message: error.message };
      }
    }
    case 'anthropic-error':
      return refused(() => anthropic({ authToken: apiKey, apiKey: null })
        .messages.create({ model: 'sonnet', max_tokens: 64, messages }));
    case 'gemini-error':
      return refused(() => gemini().models.generateContent({ model: 'flash', contents: 'Weather in Oslo?' }));
    case 'responses-error':
      return refused(() => openai().responses.create({ model: 'gpt', input: 'Weather in Oslo?' }));
    case 'errors':
      return {
        anthropic: await refused(() => anthropic({ authToken: apiKey, apiKey: null })
          .messages.create({ model: 'sonnet', max_tokens: 64, messages })),
        gemini: await refused(() => gemini().models.generateContent({ model: 'flash', contents: 'Weather in Oslo?' })),
        responses: await refused(() => openai().responses.create({ model: 'gpt', input: 'Weather in Oslo?' })),
      };
    case 'every-client': {
      // What a call gave: "ok" when it read an answer, else its failure
      // (the cause's code too, as undici's "UND_ERR_SOCKET").
      const outcome = async (call) => {
        try {
          return (await call()) ? 'ok' : 'empty';
        } catch (error) {
          const cause = error && error.cause ? ` (${error.cause.code || error.cause.message})` : '';
          return `${error && error.message}${cause}`;
        }
      };
      const drain = async (stream) => {
        let events = 0;
        for await (const _ of stream) events += 1;
        return events > 0;
      };
      const claude = () => anthropic({ authToken: apiKey, apiKey: null });
      return {
        'anthropic whole': await outcome(async () => (await claude()
          .messages.create({ model: 'sonnet', max_tokens: 64, messages })).content.length > 0),
        'anthropic stream': await outcome(async () => drain(await claude()
          .messages.create({ model: 'sonnet', max_tokens: 64, messages, stream: true }))),
        'gemini whole': await outcome(async () => (await gemini()
          .models.generateContent({ model: 'flash', contents: 'Weather in Oslo?' })).text),
        'gemini stream': await outcome(async () => drain(await gemini()
          .models.generateContentStream({ model: 'flash', contents: 'Weather in Oslo?' }))),
        'responses whole': await outcome(async () => (await openai()
          .responses.create({ model: 'gpt', input: 'Weather in Oslo?' })).output_text),
        'responses stream': await outcome(async () => drain(await openai()
          .responses.create({ model: 'gpt', input: 'Weather in Oslo?', stream: true }))),
        'chat whole': await outcome(async () => (await openai()
          .chat.completions.create({ model: 'gpt', messages })).choices.length > 0),
        'chat stream': await outcome(async () => drain(await openai()
          .chat.completions.create({ model: 'gpt', messages, stream: true }))),
        fetch: await outcome(async () => {
          const answer = await fetch(`${baseURL}/v1/messages`, {
            method: 'POST',
            headers: { authorization: `Bearer ${apiKey}`, 'content-type': 'application/json' },
            body: JSON.stringify({ model: 'sonnet', max_tokens: 64, messages }),
          });
          return answer.ok && (await answer.text()).length > 0;
        }),
      };
    }
    default:
      throw new Error(`unknown mode ${mode}`);
  }
}

run().then(
  (result) => console.log(`RESULT ${JSON.stringify(result)}`),
  (error) => {
    console.error(error && error.stack ? error.stack : String(error));
    process.exit(1);
  },
);
