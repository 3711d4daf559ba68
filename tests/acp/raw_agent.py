"""A raw NDJSON agent for what the SDK agent will not route: extension
notifications such as "_x.ai/yolo_mode_changed" and the model requests.

Usage: python3 raw_agent.py <log file> <flags>
Every line the client writes is appended to the log file as it came. Flags,
comma-separated: grok (initialize "_meta" {"grokShell": true}); modes=a+b+c
(the session's modes, the first current); permissionOption (a select with
the category "permissions"); modelState (models m1, with the reasoning
efforts low and high, and m2, without, in the initialize and session "_meta");
load (session/load offered, answered with the modes); copilot (a stand-in of
the GitHub Copilot CLI, started through a program named "copilot": the help
texts of "help config" and "--help" with its models and reasoning efforts;
every ACP start logs its arguments as a line "ARGS <json>").
"""

import json
import sys

log_path = sys.argv[1]
flags = {}
for flag in (sys.argv[2] if len(sys.argv) > 2 else "").split(","):
    if flag:
        name, _, value = flag.partition("=")
        flags[name] = value or "1"

sessions = 0
extra_args = sys.argv[3:]

if "copilot" in flags:
    if "help" in extra_args and "config" in extra_args:
        print("Configuration settings:\n\n  `model`: AI model to use.\n    - \"gpt-x\"\n    - \"claude-y\"\n"
              "\n  `theme`: colours.\n    - \"dark\"")
        sys.exit(0)
    if "--help" in extra_args:
        print("Options:\n  --reasoning-effort <level>  how hard to think\n"
              "                              (choices: \"low\", \"medium\", \"high\")\n  --acp  ACP mode")
        sys.exit(0)
    with open(log_path, "a", encoding="utf-8") as log:
        log.write("ARGS " + json.dumps(extra_args) + "\n")
MODEL_STATE = {"currentModelId": "m1", "availableModels": [
    {"modelId": "m1", "name": "M1", "_meta": {"reasoningEfforts": ["low", "high"], "reasoningEffort": "low"}},
    {"modelId": "m2", "name": "M2"}]}


def send(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def answer(request):
    global sessions
    method = request.get("method")
    if method == "initialize":
        result = {"protocolVersion": 1, "agentCapabilities": {"loadSession": "load" in flags},
                  "agentInfo": {"name": "raw-agent", "version": "1.0.0"}}
        result["_meta"] = {}
        if "grok" in flags:
            result["_meta"]["grokShell"] = True
        if "modelState" in flags:
            result["_meta"]["modelState"] = MODEL_STATE
        return result
    if method == "session/new":
        sessions += 1
        result = {"sessionId": "raw-%d" % sessions}
        if "modes" in flags:
            ids = flags["modes"].split("+")
            result["modes"] = {"currentModeId": ids[0],
                               "availableModes": [{"id": i, "name": i} for i in ids]}
        if "modelState" in flags:
            result["_meta"] = {"modelState": MODEL_STATE}
        if "permissionOption" in flags:
            result["configOptions"] = [{
                "id": "approvals", "name": "Approvals", "category": "permissions", "type": "select",
                "currentValue": "ask",
                "options": [{"value": "ask", "name": "Ask"}, {"value": "never", "name": "Never"}]}]
        return result
    if method == "session/load" and "modes" in flags:
        ids = flags["modes"].split("+")
        return {"modes": {"currentModeId": ids[0], "availableModes": [{"id": i, "name": i} for i in ids]}}
    if method == "session/prompt":
        return {"stopReason": "end_turn"}
    return {}


for line in sys.stdin:
    with open(log_path, "a", encoding="utf-8") as log:
        log.write(line if line.endswith("\n") else line + "\n")
    try:
        message = json.loads(line)
    except ValueError:
        continue
    if "id" in message and "method" in message:
        send({"jsonrpc": "2.0", "id": message["id"], "result": answer(message)})
