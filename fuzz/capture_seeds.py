#!/usr/bin/env python3
"""Captures seed inputs from what the tests really send over loopback.

Runs a test binary under strace, collects every byte each thread (child
processes' included) sends on each socket or pipe, and keeps:
  - the bodies of the event-stream answers of the tests' fake servers (for
    the sse target, and for chat_stream, responses_stream, anthropic_stream,
    gemini_stream, engine_stream or mcp_sse by their events);
  - the bodies of AWS event-stream answers (for bedrock_stream, after the
    byte that tells that target to read them as they are);
  - the JSON-RPC messages MCP servers write, one per line or per event (for
    mcp_messages), and the answers of a stdio server in the order of their
    ids (for mcp_stdio, after its mode byte, cut at NUL bytes);
  - the requests sent to the bridge, with its address and token replaced by
    "$HOST" and "$TOKEN" (for the bridge target).
Files are named after a hash of their content, so captures can be repeated
without duplicates.

Usage: fuzz/capture_seeds.py <corpus root> <test binary> [gtest filter]
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

MAX_SIZE = 16384

CALL = re.compile(r'^(\d+) +(sendto|sendmsg|write)\((\d+), (.*)$')
STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def streams(trace_file):
    """Bytes sent per (thread, descriptor), in order."""
    out = {}
    with open(trace_file, encoding="ascii", errors="replace") as trace:
        for line in trace:
            m = CALL.match(line)
            if not m:
                continue
            thread, call, fd, rest = m.groups()
            if call == "sendmsg":
                pieces = [unhex(s) for s in re.findall(r'iov_base="((?:\\x[0-9a-f]{2})*)"', rest)]
            else:
                first = STRING.match(rest)
                pieces = [unhex(first.group(1))] if first else []
            key = (thread, fd)
            out.setdefault(key, bytearray())
            for piece in pieces:
                out[key] += piece
    return out


def dechunk(body):
    out = bytearray()
    while body:
        line, _, rest = body.partition(b"\r\n")
        try:
            size = int(line.split(b";")[0], 16)
        except ValueError:
            return bytes(out)
        if size == 0:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return bytes(out)


def answers(data, kind=b"text/event-stream"):
    """The bodies of that type among the HTTP answers in one stream."""
    found = []
    for part in re.split(rb"(?=HTTP/1\.[01] \d{3} )", bytes(data)):
        head, sep, body = part.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"HTTP/1."):
            continue
        lower = head.lower()
        if kind not in lower:
            continue
        if b"transfer-encoding: chunked" in lower:
            body = dechunk(body)
        if body.strip():
            found.append(body)
    return found


def bridge_requests(data):
    """The requests to the bridge in one stream, one by one."""
    found = []
    for request in re.split(rb"(?=(?:GET|POST|HEAD) /\S* HTTP/1\.1\r\n)", bytes(data)):
        host = re.search(rb"\r\nHost: (127\.0\.0\.1:\d+)\r\n", request)
        path = request.split(b" ", 2)[1] if request.count(b" ") >= 2 else b""
        if not host or not re.match(rb"/(ipc/|events|media/|index\.html|$)", path):
            continue
        request = request.replace(host.group(1), b"$HOST")
        found.append(re.sub(rb"Bearer [0-9a-f]{64}", b"Bearer $TOKEN", request))
    return found


def jsonrpc_messages(data):
    """The JSON-RPC messages among the lines (or event data lines) of a stream."""
    found = []
    for line in bytes(data).split(b"\n"):
        line = line.strip()
        if line.startswith(b"data:"):
            line = line[5:].strip()
        if not line.startswith(b"{") or b'"jsonrpc"' not in line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if isinstance(message, dict):
            found.append((message, line))
    return found


def stdio_seeds(messages):
    """Answers by id, as a stdio server gives them to our requests."""
    by_id = {}
    for message, line in messages:
        if "method" not in message and isinstance(message.get("id"), int):
            by_id.setdefault(message["id"], line)
    if 0 not in by_id:
        return []
    answers_in_order = [by_id[i] + b"\n" for i in sorted(by_id)]
    return [mode + b"\0".join(answers_in_order) for mode in (b"\x00", b"\x01")]


def save(root, target, data):
    if len(data) > MAX_SIZE:
        return
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    name = "capture-" + hashlib.sha256(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root, binary = sys.argv[1], sys.argv[2]
    args = [binary] + ([f"--gtest_filter={sys.argv[3]}"] if len(sys.argv) > 3 else [])
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=sendto,sendmsg,write",
                        "-e", "signal=none", "-s", "1048576", "-xx", "-o", trace] + args,
                       stdout=subprocess.DEVNULL, check=False)
        for data in streams(trace).values():
            for body in answers(data):
                save(root, "sse", body)
                if b"response." in body:
                    save(root, "responses_stream", body)
                elif b"choices" in body or b"[DONE]" in body or b"candidates" in body:
                    save(root, "chat_stream", body)
                if b"content_block" in body or b"message_start" in body:
                    save(root, "anthropic_stream", body)
                    save(root, "engine_stream", body)
                elif b"choices" in body:
                    save(root, "engine_stream", body)
                if b"candidates" in body:
                    save(root, "gemini_stream", body)
                if b"jsonrpc" in body or b"event: endpoint" in body:
                    modes = (b"\x00", b"\x01") if b"endpoint" in body else (b"\x02",)
                    for mode in modes:
                        save(root, "mcp_sse", mode + body)
            for body in answers(data, b"application/vnd.amazon.eventstream"):
                save(root, "bedrock_stream", b"\x01" + body)
            messages = jsonrpc_messages(data)
            for _, line in messages:
                save(root, "mcp_messages", line)
            for seed in stdio_seeds(messages):
                save(root, "mcp_stdio", seed)
            for request in bridge_requests(data):
                save(root, "bridge", request)


if __name__ == "__main__":
    main()
