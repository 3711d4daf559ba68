#!/usr/bin/env python3
"""A scripted ACP agent for the notification benchmark: answers initialize,
waits for the client's "_bench/go" notification, then writes COUNT
`session/update` lines (prepared beforehand) in one go and stays until its
input closes.

Usage: acp_update_writer.py COUNT
"""
import json
import sys

count = int(sys.argv[1])
texts = ["chunk %d of a streamed reply, with some words to carry" % n for n in range(count)]
lines = "".join(
    json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {
        "sessionId": "bench-session",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": t}}}},
        separators=(",", ":")) + "\n"
    for t in texts).encode()

init = json.loads(sys.stdin.readline())
sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": init["id"], "result": {"protocolVersion": 1}}) + "\n")
sys.stdout.flush()
sys.stdin.readline()  # "_bench/go"
sys.stdout.buffer.write(lines)
sys.stdout.flush()
sys.stdin.read()
