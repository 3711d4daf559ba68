// The ACP SDK's own client() reading the scripted agent's benchmark turn
// (tests/acp/scripted_agent.mjs, scenario prompt-turns, prompt
// "bench:N:M"), the same turn bench/acp_prompt_bench.cpp sends through the
// program's bridge: each text chunk carries the agent's write time in µs,
// and the delay to its arrival here is recorded. Prints {"p50": µs, "p99":
// µs, "chunks": n}.
//
// Usage: node acp_sdk_prompt.mjs <sdk folder> <scripted agent> <chunks> <tool calls>
import { pathToFileURL } from "node:url";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

const [sdkFolder, agent, chunks, tools] = process.argv.slice(2);
const acp = await import(pathToFileURL(`${sdkFolder}/dist/v1/stable/acp.js`).href);

const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;
const child = spawn(process.execPath, [agent, sdkFolder, "prompt-turns"], { stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const delays = [];
const app = acp.client({ name: "bench" }).onNotification(acp.methods.client.session.update, (ctx) => {
  const update = ctx.params.update;
  if (update.sessionUpdate !== "agent_message_chunk") return;
  const text = update.content.text;
  const at = text.indexOf("@");
  if (at > 0) delays.push(nowUs() - Number(text.slice(at + 1, text.length - 1)));
});
await app.connectWith(stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    clientInfo: { name: "bench", version: "1.0.0" },
  });
  const { sessionId } = await ctx.request(acp.methods.agent.session.new, { cwd: "/tmp", mcpServers: [] });
  await ctx.request(acp.methods.agent.session.prompt, {
    sessionId, prompt: [{ type: "text", text: `bench:${chunks}:${tools}` }],
  });
});
child.kill();
delays.sort((a, b) => a - b);
const pick = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))];
process.stdout.write(JSON.stringify({ p50: pick(0.5), p99: pick(0.99), chunks: delays.length }) + "\n");
