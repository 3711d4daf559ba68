// The ACP SDK's own client() opening agent sessions on the scripted agent of
// the runtime's tests, the same agent bench/acp_session_bench.cpp starts
// through our runtime: the time to a live session (spawn, initialize,
// session/new) and to a second session on the same, already warm, process.
// Prints {"first": seconds, "second": seconds}.
//
// Usage: node acp_sdk_session.mjs <sdk folder> <scripted agent>
import { pathToFileURL } from "node:url";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

const [sdkFolder, agent] = process.argv.slice(2);
const acp = await import(pathToFileURL(`${sdkFolder}/dist/v1/stable/acp.js`).href);

const start = process.hrtime.bigint();
const child = spawn(process.execPath, [agent, sdkFolder, "runtime", ""], { stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const app = acp.client({ name: "bench" });
const result = await app.connectWith(stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    clientInfo: { name: "bench", version: "1.0.0" },
  });
  await ctx.request(acp.methods.agent.session.new, { cwd: "/tmp", mcpServers: [] });
  const first = process.hrtime.bigint();
  await ctx.request(acp.methods.agent.session.new, { cwd: "/var/tmp", mcpServers: [] });
  const second = process.hrtime.bigint();
  return { first: Number(first - start) / 1e9, second: Number(second - first) / 1e9 };
});
child.kill();
process.stdout.write(JSON.stringify(result) + "\n");
