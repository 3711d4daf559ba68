// The ACP SDK's own client() sending session/prompt to the scripted agent of
// the runtime's tests, the same agent bench/acp_turn_bench.cpp prompts
// through our session worker: `rounds` prompts of one session, each timed
// from the request to the answer with every update of the turn received.
// Prints {"seconds": [one figure per round]}.
//
// Usage: node acp_sdk_turn.mjs <sdk folder> <scripted agent> <agent flags> <rounds>
import { pathToFileURL } from "node:url";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

const [sdkFolder, agent, flags, rounds] = process.argv.slice(2);
const acp = await import(pathToFileURL(`${sdkFolder}/dist/v1/stable/acp.js`).href);

const child = spawn(process.execPath, [agent, sdkFolder, "runtime", flags], { stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
let seen = 0;
const app = acp.client({ name: "bench" }).onNotification(acp.methods.client.session.update, () => {
  seen += 1;
});
const result = await app.connectWith(stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    clientInfo: { name: "bench", version: "1.0.0" },
  });
  const { sessionId } = await ctx.request(acp.methods.agent.session.new, { cwd: "/tmp", mcpServers: [] });
  const seconds = [];
  for (let i = 0; i < Number(rounds); i += 1) {
    const start = process.hrtime.bigint();
    await ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text: "hi" }] });
    seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  return { seconds, updates: seen };
});
child.kill();
process.stdout.write(JSON.stringify(result) + "\n");
