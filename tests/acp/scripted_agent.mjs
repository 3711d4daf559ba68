// A scripted ACP agent on the official SDK's `agent()` builder, the real peer
// of the client's tests. The SDK parses what we send with its own schemas, so
// the initialize params and every reply below are vetted by it: a reply that
// does not fit the protocol fails the request here and shows up in the report.
//
// Usage: node scripted_agent.mjs <sdk-folder> <scenario>
//   ready     answers initialize, then stays until its input closes
//   exercise  answers initialize, then sends session updates, an extension
//             notification and the requests the client must answer, and
//             finally the extension notification "_test/report" with what
//             it got back
//   version2  answers initialize with protocol version 2
import { pathToFileURL } from "node:url";
import { Readable, Writable } from "node:stream";

const [sdkFolder, scenario] = process.argv.slice(2);
const acp = await import(pathToFileURL(`${sdkFolder}/dist/v1/stable/acp.js`).href);
const { methods } = acp;

async function outcome(call) {
  try {
    return { result: await call() };
  } catch (e) {
    return { error: { code: e.code ?? null, message: String(e.message), data: e.data ?? null } };
  }
}

async function exercise(client) {
  for (const text of ["one", "two", "three"]) {
    await client.notify(methods.client.session.update, {
      sessionId: "s1",
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
    });
  }
  await client.notify("_x.ai/session/update", { sessionId: "s1", update: { sessionUpdate: "retry_state", attempt: 1 } });
  const report = {};
  report.readTextFile = await outcome(() =>
    client.request(methods.client.fs.readTextFile, { sessionId: "s1", path: "/etc/hostname" }));
  report.permission = await outcome(() =>
    client.request(methods.client.session.requestPermission, {
      sessionId: "never-opened",
      toolCall: { toolCallId: "t1", title: "Edit a file", kind: "edit" },
      options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
    }));
  report.elicitation = await outcome(() =>
    client.request(methods.client.elicitation.create, {
      sessionId: "never-opened",
      message: "Your name?",
      mode: "form",
      requestedSchema: { type: "object", properties: { name: { type: "string" } } },
    }));
  report.planReview = await outcome(() =>
    client.request("_x.ai/exit_plan_mode", { sessionId: "never-opened", planContent: "1. do it" }));
  report.badParams = await outcome(() =>
    client.request(methods.client.session.requestPermission, { sessionId: "s1" }));
  await client.notify("_test/report", report);
}

const app = acp.agent({ name: "scripted-agent" }).onRequest(methods.agent.initialize, (ctx) => {
  if (scenario === "exercise") setImmediate(() => exercise(ctx.client));
  return {
    protocolVersion: scenario === "version2" ? 2 : 1,
    agentCapabilities: {
      loadSession: true,
      promptCapabilities: { image: true, embeddedContext: true },
      sessionCapabilities: { resume: {} },
    },
    agentInfo: { name: "scripted-agent", version: "1.0.0" },
    _meta: { grokShell: true, seen: ctx.params.clientInfo },
  };
});

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed.catch(() => {});
