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
//   interactions
//             answers initialize and session/new; during session/prompt
//             sends an update, then each request that needs the user (and
//             the ones the client must refuse) one after another, and
//             answers the prompt with what it got back in `_meta.report`
//   runtime   a session agent for the runtime's tests; its fourth argument
//             is a comma-separated list of behaviours: loadSession=false,
//             resume, close (capabilities);
//             load=ok|missing|notfound|failure|error|silent (see
//             restoreAnswer),
//             resume=…, closeAnswer=ok|error|silent; early (two updates for
//             a new session before its answer); noinit (initialize is never
//             answered); updates=, chunkDelayMs=, prompt= (see
//             runtimePrompt); noModes, modeOption (see configOptions),
//             setMode=ok|error|silent, setOption=ok|error|silent. Further arguments are ignored (tests mark their
//             processes with them).
//   session-agent
//             a session agent for the preparation, mode and cancel commands
//             (see sessionInitialize); its fourth argument: modeOption,
//             setMode=, setOption= as for runtime; load= as for runtime;
//             prompt=hold (answers "cancelled" once session/cancel came),
//             ignore (one chunk, then no answer whatever comes);
//             log=PATH (each session/prompt and session/cancel appended
//             as a line);
//             newDelayMs=N (session/new answered N ms late); initDelayMs=N
//             (initialize answered N ms late); noinit (never answered);
//             deaf (stops reading its input once session/new is answered)
//   prompt-turns
//             a session agent for the prompt command: what a prompt does is
//             chosen by its first text block (see promptTurn); its fourth
//             argument may say noImage (no image prompts)
// In every scenario the flag initWhen=PATH holds initialize back until the
// file PATH exists.
import { existsSync } from "node:fs";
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

const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));

async function interactions(client, sessionId) {
  const report = {};
  const ask = async (name, method, params) => {
    report[name] = await outcome(() => client.request(method, params));
  };
  const permission = methods.client.session.requestPermission;
  const toolCall = { toolCallId: "t1", title: "Edit main.c", kind: "edit", status: "pending" };
  const allowDeny = [
    { optionId: "allow", name: "Allow", kind: "allow_once" },
    { optionId: "deny", name: "Deny", kind: "reject_once" },
  ];
  await client.notify(methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Working on it" } },
  });
  await ask("permission", permission, { sessionId, toolCall, options: allowDeny });
  await ask("qwen", permission, {
    sessionId,
    toolCall: {
      toolCallId: "t2", title: "Questions", kind: "other",
      _meta: {
        qwenInteractionKind: "user_question",
        qwenQuestions: [{ header: "Lang", question: "Which language?", options: [{ label: "C" }, { label: "Rust" }] }],
      },
    },
    options: allowDeny,
  });
  await ask("codexPlan", permission, {
    sessionId,
    toolCall: { toolCallId: "t3", title: "Plan", kind: "switch_mode", rawInput: { plan: "1. write tests" } },
    options: [{ optionId: "approve", name: "Approve", kind: "allow_once" }, { optionId: "keep", name: "Keep planning", kind: "reject_once" }],
    _meta: { codex: { kind: "plan_review" } },
  });
  await ask("form", methods.client.elicitation.create, {
    sessionId, toolCallId: "t4", message: "Project settings", mode: "form",
    requestedSchema: {
      type: "object",
      properties: {
        name: { type: "string", minLength: 2 },
        retries: { type: "integer", minimum: 0, maximum: 5 },
        ci: { type: "boolean" },
        token: { type: "string", _meta: { codex: { isSecret: true } } },
      },
      required: ["name"],
    },
  });
  await ask("urlForm", methods.client.elicitation.create, {
    sessionId, message: "Sign in", mode: "url", elicitationId: "e1", url: "https://example.test/login",
  });
  await ask("planReview", "_x.ai/exit_plan_mode", { sessionId, toolCallId: "t5", planContent: "1. build\n2. ship" });
  await ask("askUser", "_x.ai/ask_user_question", {
    sessionId, mode: "plan",
    questions: [{ question: "Database?", options: [{ label: "SQLite", preview: "one file" }, { label: "Postgres" }] }],
  });
  await ask("tooManyQwenQuestions", permission, {
    sessionId,
    toolCall: { toolCallId: "t6", _meta: { qwenInteractionKind: "user_question", qwenQuestions: range(65, (i) => ({ question: `Q${i}` })) } },
    options: allowDeny,
  });
  await ask("tooManyOptions", permission, {
    sessionId, toolCall,
    options: range(101, (i) => ({ optionId: `o${i}`, name: `Option ${i}`, kind: "allow_once" })),
  });
  await ask("tooManyProperties", methods.client.elicitation.create, {
    sessionId, message: "Too much", mode: "form",
    requestedSchema: { type: "object", properties: Object.fromEntries(range(65, (i) => [`p${i}`, { type: "string" }])) },
  });
  await ask("otherSession", permission, { sessionId: "another-process-session", toolCall, options: allowDeny });
  return report;
}

const flags = new Map(
  (process.argv[4] ?? "").split(",").filter((f) => f).map((f) => (f.includes("=") ? f.split("=") : [f, "1"])));
const never = () => new Promise(() => {});
let sessions = 0;

function restoreAnswer(kind) {
  const behaviour = flags.get(kind) ?? "ok";
  if (behaviour === "silent") return never();
  if (behaviour === "missing") {
    const e = new Error("Resource not found: SESSION NOT FOUND");
    e.code = -32002;
    throw e;
  }
  if (behaviour === "error") {
    const e = new Error("the store is locked");
    e.code = -32603;
    throw e;
  }
  // What real agents answer for a session they lost: the protocol's own
  // "Resource not found" alone (Codex), and an internal error that names no
  // session at all (OpenCode).
  if (behaviour === "notfound") throw new acp.RequestError(-32002, "Resource not found");
  if (behaviour === "failure") {
    throw new acp.RequestError(-32603, "Internal error: OpenCode service failure", { service: "session" });
  }
  return {};
}

const app = acp.agent({ name: "scripted-agent" }).onRequest(methods.agent.initialize, async (ctx) => {
  while (flags.has("initWhen") && !existsSync(flags.get("initWhen"))) await new Promise((r) => setTimeout(r, 20));
  if (scenario.startsWith("session-")) return sessionInitialize();
  if (scenario.startsWith("prompt-")) return promptInitialize();
  if (scenario === "exercise") setImmediate(() => exercise(ctx.client));
  if (scenario === "runtime") {
    if (flags.has("noinit")) return never();
    const sessionCapabilities = {};
    if (flags.has("resume")) sessionCapabilities.resume = {};
    if (flags.has("close")) sessionCapabilities.close = {};
    return {
      protocolVersion: 1,
      agentCapabilities: { loadSession: flags.get("loadSession") !== "false", sessionCapabilities },
      agentInfo: { name: "scripted-agent", version: "1.0.0" },
    };
  }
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

app.onRequest(methods.agent.session.new, async (ctx) => {
  if (scenario.startsWith("session-")) return sessionNew();
  if (scenario !== "runtime") return { sessionId: "sdk-session-1" };
  const sessionId = `s-${process.pid}-${++sessions}`;
  if (flags.has("early")) {
    for (const text of ["early-1", "early-2"]) {
      await ctx.client.notify(methods.client.session.update, {
        sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
      });
    }
  }
  const answer = { sessionId, modes: { currentModeId: "code", availableModes: [{ id: "code", name: "Code" }, { id: "plan", name: "Plan" }] } };
  if (flags.has("noModes")) delete answer.modes;
  if (flags.has("modeOption")) answer.configOptions = configOptions();
  return answer;
});
// modeOption: a "mode" select following the modes, a "mode" select without a
// plan choice, and a boolean; session/set_config_option answers with them,
// the chosen value set.
const optionValues = { mode: "code", style: "terse", brave: false };
function configOptions() {
  return [
    { id: "mode", name: "Mode", category: "mode", type: "select", currentValue: optionValues.mode,
      options: [{ value: "code", name: "Code" }, { value: "plan", name: "Plan" }] },
    { id: "style", name: "Style", category: "mode", type: "select", currentValue: optionValues.style,
      options: [{ value: "terse", name: "Terse" }, { value: "code", name: "Code" }] },
    { id: "brave", name: "Brave", type: "boolean", currentValue: optionValues.brave },
  ];
}
app.onRequest(methods.agent.session.setMode, () => {
  const behaviour = flags.get("setMode") ?? "ok";
  if (behaviour === "silent") return never();
  if (behaviour === "error") throw new Error("mode switching is off");
  return {};
});
app.onRequest(methods.agent.session.setConfigOption, (ctx) => {
  const behaviour = flags.get("setOption") ?? "ok";
  if (behaviour === "silent") return never();
  if (behaviour === "error") throw new Error("options are locked");
  optionValues[ctx.params.configId] = ctx.params.value;
  return { configOptions: configOptions() };
});
app.onRequest(methods.agent.session.load, (ctx) => (scenario.startsWith("session-") ? sessionLoad(ctx) : restoreAnswer("load")));
app.onRequest(methods.agent.session.resume, () => restoreAnswer("resume"));
app.onRequest(methods.agent.session.close, () => {
  const behaviour = flags.get("closeAnswer") ?? "ok";
  if (behaviour === "silent") return never();
  if (behaviour === "error") throw new Error("cannot close now");
  return {};
});
// The runtime scenario's prompt: `updates=N` message chunks "chunk-1"… first
// (with `chunkDelayMs=N` between them), then by `prompt=`: a stop reason
// (end_turn by default), hold (answers end_turn once session/cancel came),
// ask (a permission question, then end_turn), unknown (an "unknown session"
// error for the first prompt only), unknown2 (for every prompt).
let prompts = 0;
const cancels = [];
let cancelledEarly = 0;
async function runtimePrompt(ctx) {
  const { sessionId } = ctx.params;
  prompts += 1;
  const chunk = (text) => ctx.client.notify(methods.client.session.update, {
    sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
  const delay = Number(flags.get("chunkDelayMs") ?? 0);
  for (let i = 1; i <= Number(flags.get("updates") ?? 0); i += 1) {
    await chunk(`chunk-${i}`);
    if (delay > 0) await new Promise((r) => setTimeout(r, delay));
  }
  const behaviour = flags.get("prompt") ?? "end_turn";
  if (behaviour === "unknown2" || (behaviour === "unknown" && prompts === 1)) {
    const e = new Error(`Unknown Session ${sessionId}`);
    e.code = -32603;
    throw e;
  }
  if (behaviour === "hold") {
    // A cancel that came in before this prompt was taken counts too.
    if (cancelledEarly > 0) cancelledEarly -= 1;
    else await new Promise((resolve) => cancels.push(resolve));
    return { stopReason: "end_turn" };
  }
  if (behaviour === "ask") {
    const answer = await outcome(() => ctx.client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "t1", title: "Edit main.c", kind: "edit", status: "pending" },
      options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }, { optionId: "deny", name: "Deny", kind: "reject_once" }],
    }));
    await chunk(`asked: ${JSON.stringify(answer.result?.outcome ?? answer.error)}`);
    return { stopReason: "end_turn" };
  }
  if (["unknown"].includes(behaviour)) return { stopReason: "end_turn" };
  return { stopReason: behaviour };
}

app.onRequest(methods.agent.session.prompt, async (ctx) => {
  if (scenario === "runtime") return runtimePrompt(ctx);
  if (scenario.startsWith("session-")) return sessionPrompt(ctx);
  if (scenario.startsWith("prompt-")) return promptTurn(ctx);
  return { stopReason: "end_turn", _meta: { report: await interactions(ctx.client, ctx.params.sessionId) } };
});
let floodCancelled = false;
app.onNotification(methods.agent.session.cancel, (ctx) => {
  if (scenario.startsWith("session-")) return sessionCancel(ctx);
  floodCancelled = true;
  if (cancels.length === 0 && (flags.get("prompt") ?? "") === "hold") cancelledEarly += 1;
  while (cancels.length > 0) cancels.shift()();
});

// The session-agent scenario: sessions "s-{pid}-{n}" with the modes code and
// plan (and, with modeOption, the runtime scenario's options); session/load
// replays two history chunks before its answer; prompts as `prompt=` says.
const sessionModes = () => ({ currentModeId: "code", availableModes: [{ id: "code", name: "Code" }, { id: "plan", name: "Plan" }] });
const sessionCancels = [];
async function sessionInitialize() {
  if (flags.has("noinit")) return never();
  if (flags.has("initDelayMs")) await new Promise((r) => setTimeout(r, Number(flags.get("initDelayMs"))));
  return {
    protocolVersion: 1,
    agentCapabilities: { loadSession: true, promptCapabilities: { image: true } },
    agentInfo: { name: "scripted-session-agent", version: "1.0.0" },
  };
}
async function sessionNew() {
  if (flags.has("newDelayMs")) await new Promise((r) => setTimeout(r, Number(flags.get("newDelayMs"))));
  if (flags.has("deaf")) deaf = true;
  const answer = { sessionId: `s-${process.pid}-${++sessions}`, modes: sessionModes() };
  if (flags.has("modeOption")) answer.configOptions = configOptions();
  return answer;
}
async function sessionLoad(ctx) {
  const { sessionId } = ctx.params;
  for (const [kind, text] of [["user_message_chunk", "earlier question"], ["agent_message_chunk", "earlier answer"]]) {
    await ctx.client.notify(methods.client.session.update, { sessionId, update: { sessionUpdate: kind, content: { type: "text", text } } });
  }
  if ((flags.get("load") ?? "ok") !== "ok") return restoreAnswer("load");
  const answer = { modes: sessionModes() };
  if (flags.has("modeOption")) answer.configOptions = configOptions();
  return answer;
}
async function sessionLog(line) {
  if (!flags.has("log")) return;
  const { appendFile } = await import("node:fs/promises");
  await appendFile(flags.get("log"), `${line}\n`);
}
async function sessionPrompt(ctx) {
  const { sessionId } = ctx.params;
  await sessionLog(`prompt ${sessionId}`);
  await ctx.client.notify(methods.client.session.update, {
    sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "working" } },
  });
  const behaviour = flags.get("prompt") ?? "end_turn";
  if (behaviour === "ignore") return never();
  if (behaviour === "hold") {
    await new Promise((resolve) => sessionCancels.push(resolve));
    return { stopReason: "cancelled" };
  }
  return { stopReason: behaviour };
}
async function sessionCancel(ctx) {
  await sessionLog(`cancel ${ctx.params.sessionId}`);
  while (sessionCancels.length > 0) sessionCancels.shift()();
}

// The prompt-turns scenario. The first text block chooses:
//   thoughts      thought "a", "b", then text "c"
//   tools         a tool call, its update, a plan, then text "done"
//   echo          text: the blocks received as JSON, each `file://` link's
//                 file read from disk ("content"), each image's data length
//   fail          the prompt fails with "the model is overloaded"
//   sleep:MS      waits MS milliseconds, then text "slept"
//   bench:N:M     N text chunks "c{i}@{write time in µs}" with M tool calls
//                 spread among them (each a tool_call and its update)
//   flood:MIB[:ignore]
//                 MIB text chunks of 1 MiB of "x", stopping once
//                 session/cancel came (then the answer "cancelled"), or with
//                 ignore going on whatever comes
//   toolflood:N   N distinct tool calls, each a tool_call and its update
function promptInitialize() {
  return {
    protocolVersion: 1,
    agentCapabilities: { loadSession: true, promptCapabilities: { image: !flags.has("noImage") } },
    agentInfo: { name: "scripted-agent", version: "1.0.0" },
  };
}
async function promptTurn(ctx) {
  const { sessionId, prompt } = ctx.params;
  const send = (update) => ctx.client.notify(methods.client.session.update, { sessionId, update });
  const text = (t) => send({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } });
  const script = prompt.find((b) => b.type === "text")?.text ?? "echo";
  const word = script.trim().split(":")[0];
  if (word === "thoughts") {
    for (const t of ["a", "b"]) await send({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: t } });
    await text("c");
  } else if (word === "tools") {
    await send({ sessionUpdate: "tool_call", toolCallId: "t1", title: "Run tests", kind: "execute", status: "in_progress",
                 rawInput: { command: "make test" } });
    await send({ sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed", rawOutput: { passed: 3 } });
    await send({ sessionUpdate: "tool_call", toolCallId: "t2", title: "Read notes.md", status: "pending" });
    await send({ sessionUpdate: "plan", entries: [{ content: "ship it", priority: "high", status: "pending" }] });
    await text("done");
  } else if (word === "echo") {
    const { readFile } = await import("node:fs/promises");
    const { fileURLToPath } = await import("node:url");
    const seen = [];
    for (const block of prompt) {
      const entry = { ...block };
      if (block.type === "image") entry.data = block.data.length;
      if (block.type === "resource_link" && block.uri.startsWith("file://")) {
        entry.content = await readFile(fileURLToPath(block.uri), "utf8").catch((e) => `unreadable: ${e.message}`);
      }
      seen.push(entry);
    }
    await text(JSON.stringify(seen));
  } else if (word === "fail") {
    throw new Error("the model is overloaded");
  } else if (word === "sleep") {
    await new Promise((r) => setTimeout(r, Number(script.split(":")[1])));
    await text("slept");
  } else if (word === "flood") {
    const [, mib, mode] = script.split(":");
    const piece = "x".repeat(1 << 20);
    floodCancelled = false;
    for (let i = 0; i < Number(mib); i += 1) {
      if (floodCancelled && mode !== "ignore") return { stopReason: "cancelled" };
      await text(piece);
    }
  } else if (word === "toolflood") {
    const count = Number(script.split(":")[1]);
    for (let i = 1; i <= count; i += 1) {
      await send({ sessionUpdate: "tool_call", toolCallId: `f${i}`, title: `Step ${i}`, kind: "execute", status: "in_progress" });
      await send({ sessionUpdate: "tool_call_update", toolCallId: `f${i}`, status: "completed" });
    }
  } else if (word === "bench") {
    const [, chunks, tools] = script.split(":").map(Number);
    const every = tools > 0 ? Math.max(1, Math.floor(chunks / tools)) : 0;
    let tool = 0;
    for (let i = 1; i <= chunks; i += 1) {
      const us = Math.round((performance.timeOrigin + performance.now()) * 1000);
      await text(`c${i}@${us};`);
      if (every > 0 && i % every === 0 && tool < tools) {
        tool += 1;
        await send({ sessionUpdate: "tool_call", toolCallId: `bt${tool}`, title: `Run step ${tool}`, kind: "execute",
                     status: "in_progress", rawInput: { command: `step ${tool}` } });
        await send({ sessionUpdate: "tool_call_update", toolCallId: `bt${tool}`, status: "completed", rawOutput: "ok" });
      }
    }
  }
  return { stopReason: "end_turn" };
}

// With `deaf` set the input is no longer read: what the client writes next
// fills the pipe and stays there.
let deaf = false;
function input() {
  if (!flags.has("deaf")) return Readable.toWeb(process.stdin);
  return new ReadableStream({
    start(controller) {
      process.stdin.on("data", (chunk) => {
        if (deaf) {
          process.stdin.pause();
          setInterval(() => {}, 60_000);  // alive with nothing left to read
          return;
        }
        controller.enqueue(new Uint8Array(chunk));
      });
      process.stdin.on("end", () => controller.close());
    },
  });
}
const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), input());
const connection = app.connect(stream);
await connection.closed.catch(() => {});
