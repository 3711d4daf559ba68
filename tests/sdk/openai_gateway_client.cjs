// The official openai SDK as a client of the gateway
// (gateway/chat/openai_sdk_test.cpp):
//   node openai_gateway_client.cjs MODE BASE_URL API_KEY
// MODE is whole, stream, tools, models, error, stream-error, stream-final
// (the stream helper's finalChatCompletion) or run-tools (the streamed tool
// runner, which calls get_weather and asks again), or streams (64 streams at
// once: how many ended with their finish reason, and the failures of the
// others). Prints one line "RESULT "
// followed by what the SDK read, as JSON.
// TARSK_SDK_DIR names the folder whose node_modules holds the SDK.
'use strict';

const path = require('path');

const [mode, baseURL, apiKey] = process.argv.slice(2);
const OpenAI = require(path.resolve(process.env.TARSK_SDK_DIR, 'node_modules', 'openai')).default;
const client = new OpenAI({ apiKey, baseURL, maxRetries: 0, timeout: 60000 });
const messages = [{ role: 'user', content: 'Weather in Oslo?' }];

async function run() {
  switch (mode) {
    case 'whole': {
      const answer = await client.chat.completions.create({ model: 'gpt-4o', messages });
      return { id: answer.id, model: answer.model, choice: answer.choices[0], usage: answer.usage };
    }
    case 'tools': {
      const answer = await client.chat.completions.create({
        model: 'gpt-4o',
        messages,
        tools: [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object' } } }],
      });
      return { choice: answer.choices[0] };
    }
    case 'stream': {
      const stream = await client.chat.completions.create({
        model: 'gpt-4o', messages, stream: true, stream_options: { include_usage: true },
      });
      const out = { chunks: 0, text: '', finish_reason: null, usage: null };
      for await (const chunk of stream) {
        out.chunks += 1;
        const choice = chunk.choices[0];
        if (choice && choice.delta.content) out.text += choice.delta.content;
        if (choice && choice.finish_reason) out.finish_reason = choice.finish_reason;
        if (chunk.usage) out.usage = chunk.usage;
      }
      return out;
    }
    case 'models': {
      const ids = [];
      for await (const model of client.models.list()) ids.push(`${model.id}@${model.owned_by}`);
      return { ids };
    }
    case 'error': {
      try {
        await client.chat.completions.create({ model: 'gpt-4o', messages });
        return { error: null };
      } catch (error) {
        return { status: error.status, message: error.message, type: error.type };
      }
    }
    case 'stream-error': {
      try {
        const stream = await client.chat.completions.create({ model: 'gpt-4o', messages, stream: true });
        let text = '';
        for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
        return { error: null, text };
      } catch (error) {
        return { message: error.message };
      }
    }
    case 'stream-final': {
      const stream = client.chat.completions.stream({
        model: 'gpt-4o', messages, stream_options: { include_usage: true },
      });
      const final = await stream.finalChatCompletion();
      return { choice: final.choices[0], usage: final.usage };
    }
    case 'run-tools': {
      const runner = client.chat.completions.runTools({
        model: 'gpt-4o',
        messages,
        stream: true,
        tools: [{
          type: 'function',
          function: {
            name: 'get_weather',
            parameters: { type: 'object', properties: { city: { type: 'string' } } },
            parse: JSON.parse,
            function: (args) => `Sunny in ${args.city}`,
          },
        }],
      });
      const content = await runner.finalContent();
      return { content, roles: runner.messages.map((m) => m.role) };
    }
    case 'streams': {
      const one = async () => {
        const stream = await client.chat.completions.create({ model: 'gpt-4o', messages, stream: true });
        let finished = false;
        for await (const chunk of stream) finished = finished || Boolean(chunk.choices[0]?.finish_reason);
        return finished;
      };
      const outcomes = await Promise.allSettled(Array.from({ length: 64 }, one));
      return {
        finished: outcomes.filter((o) => o.status === 'fulfilled' && o.value).length,
        failures: outcomes.filter((o) => o.status === 'rejected').map((o) => o.reason.message),
      };
    }
    default:
      throw new Error(`unknown mode ${mode}`);
  }
}

run().then(
  (result) => console.log('RESULT ' + JSON.stringify(result)),
  (error) => { console.error(error); process.exit(1); },
);
