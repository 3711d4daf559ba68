// The ACP SDK's own client() reading the stream of bench/acp_update_writer.py:
// the same lines our connection reads in bench/acp_notifications_bench.cpp.
// Prints {"seconds": …, "count": …}: from the "_bench/go" notification to
// the last update handled.
//
// Usage: node acp_sdk_notifications.mjs <sdk folder> <python> <writer> <count>
import { pathToFileURL } from "node:url";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

const [sdkFolder, python, writer, countText] = process.argv.slice(2);
const count = Number(countText);
const acp = await import(pathToFileURL(`${sdkFolder}/dist/v1/stable/acp.js`).href);

const child = spawn(python, [writer, String(count)], { stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

let seen = 0;
let done;
const finished = new Promise((resolve) => (done = resolve));
const app = acp.client({ name: "bench" }).onNotification(acp.methods.client.session.update, () => {
  if (++seen === count) done(process.hrtime.bigint());
});

const result = await app.connectWith(stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    clientInfo: { name: "bench", version: "1.0.0" },
  });
  const start = process.hrtime.bigint();
  await ctx.notify("_bench/go", {});
  const end = await finished;
  return { seconds: Number(end - start) / 1e9, count: seen };
});
child.kill();
process.stdout.write(JSON.stringify(result) + "\n");
