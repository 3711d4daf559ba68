#!/usr/bin/env python3
"""A loopback stand-in for Amazon Bedrock, scripted at the wire level.

Every request is re-signed with botocore's SigV4 signer from the headers the
client says it signed; a mismatch (or a wrong key, region, service or session
token) is refused with 403 InvalidSignatureException, as the service does.
What it answers is chosen by the model id:

  POST /model/{id}/converse         Converse JSON, or a restJson error
  POST /model/{id}/converse-stream  ConverseStream event-stream frames
  GET  /foundation-models           ListFoundationModels JSON
  GET  /__requests                  {"path": count, ...} of signed requests seen

Usage: fake_bedrock.py (--port N | --listen-fd FD) --access-key AK --secret SK [--token T]
       [--region R]
"""

import argparse
import binascii
import json
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from botocore.auth import SigV4Auth

import sigv4_check


def frame(headers, payload):
    """One event-stream message: string headers, then the payload."""
    encoded = b""
    for name, value in headers:
        name_bytes = name.encode()
        value_bytes = value.encode()
        encoded += bytes([len(name_bytes)]) + name_bytes + b"\x07"
        encoded += struct.pack(">H", len(value_bytes)) + value_bytes
    total = 16 + len(encoded) + len(payload)
    prelude = struct.pack(">II", total, len(encoded))
    prelude += struct.pack(">I", binascii.crc32(prelude) & 0xFFFFFFFF)
    message = prelude + encoded + payload
    return message + struct.pack(">I", binascii.crc32(message) & 0xFFFFFFFF)


def event(event_type, body):
    return frame(
        [(":event-type", event_type), (":content-type", "application/json"),
         (":message-type", "event")],
        json.dumps(body).encode())


def exception(exception_type, message):
    return frame(
        [(":exception-type", exception_type), (":content-type", "application/json"),
         (":message-type", "exception")],
        json.dumps({"message": message}).encode())


def text_stream():
    return [
        event("messageStart", {"role": "assistant"}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hel"}}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "lo"}}),
        event("contentBlockStop", {"contentBlockIndex": 0}),
        event("messageStop", {"stopReason": "end_turn"}),
        event("metadata", {"usage": {"inputTokens": 10, "outputTokens": 5, "totalTokens": 15},
                           "metrics": {"latencyMs": 12}}),
    ]


def tool_stream():
    def start(index, tool_id, name):
        return event("contentBlockStart", {
            "contentBlockIndex": index,
            "start": {"toolUse": {"toolUseId": tool_id, "name": name}}})

    def piece(index, text):
        return event("contentBlockDelta",
                     {"contentBlockIndex": index, "delta": {"toolUse": {"input": text}}})

    return [
        event("messageStart", {"role": "assistant"}),
        start(2, "tooluse_b", "get_time"),
        piece(2, '{"zone": '),
        start(1, "tooluse_a", "get_weather"),
        piece(1, '{"city": "Oslo", '),
        piece(2, '"UTC"}'),
        piece(1, '"days": [1, 2]}'),
        event("contentBlockStop", {"contentBlockIndex": 1}),
        event("messageStop", {"stopReason": "tool_use"}),
        event("metadata", {"usage": {"inputTokens": -3, "outputTokens": 7, "totalTokens": 7}}),
    ]


def streams(model):
    """The frames of each scripted ConverseStream reply, by model id."""
    if model == "stream-tools":
        return tool_stream()
    if model == "stream-exception":
        return text_stream()[:2] + [exception("throttlingException", "Too many tokens")]
    if model == "stream-bad-crc":
        damaged = bytearray(text_stream()[2])
        damaged[-1] ^= 0xFF
        return text_stream()[:2] + [bytes(damaged)]
    if model == "stream-no-stop":
        return text_stream()[:3]
    if model == "stream-huge-frame":
        # A prelude that declares a 1 GiB payload (with a valid checksum).
        prelude = struct.pack(">II", (1 << 30) + 16, 0)
        prelude += struct.pack(">I", binascii.crc32(prelude) & 0xFFFFFFFF)
        return text_stream()[:2] + [prelude + b"\0" * 64]
    if model == "stream-reasoning":
        return [event("contentBlockDelta",
                      {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "hmm"}}})]
    return text_stream()


CONVERSE_REPLY = {
    "output": {"message": {"role": "assistant", "content": [
        {"text": "Hel"}, {"text": "lo"},
        {"toolUse": {"toolUseId": "tooluse_1", "name": "lookup",
                     "input": {"x": 1.5, "list": [True, None]}}}]}},
    "stopReason": "tool_use",
    "usage": {"inputTokens": 12, "outputTokens": 4, "totalTokens": 20,
              "cacheReadInputTokens": 3},
    "metrics": {"latencyMs": 40},
}

MODELS_REPLY = {"modelSummaries": [
    {"modelId": "anthropic.claude-3-5-sonnet-20240620-v1:0", "modelName": "Claude 3.5 Sonnet",
     "providerName": "Anthropic", "inputModalities": ["TEXT", "IMAGE"],
     "outputModalities": ["TEXT"], "responseStreamingSupported": True,
     "modelLifecycle": {"status": "ACTIVE"}, "modelArn": "arn:aws:bedrock:x"},
    {"modelId": "anthropic.claude-v2", "modelName": "Claude 2", "providerName": "Anthropic",
     "outputModalities": ["TEXT"], "responseStreamingSupported": True,
     "modelLifecycle": {"status": "LEGACY"}},
    {"modelId": "amazon.titan-embed-text-v2:0", "outputModalities": ["EMBEDDING"],
     "responseStreamingSupported": True, "modelLifecycle": {"status": "ACTIVE"}},
    {"modelId": "meta.llama3-8b-instruct-v1:0", "inputModalities": ["TEXT"],
     "outputModalities": ["TEXT", "EMBEDDING"], "responseStreamingSupported": True,
     "modelLifecycle": {"status": "ACTIVE"}},
    {"modelId": "cohere.command-r-v1:0", "outputModalities": ["TEXT"],
     "responseStreamingSupported": False, "modelLifecycle": {"status": "ACTIVE"}},
    {"modelId": "ai21.no-lifecycle", "outputModalities": ["TEXT"],
     "responseStreamingSupported": True},
]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply_json(self, status, body, error_type=None):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if error_type:
            self.send_header("x-amzn-ErrorType", error_type + ":http://internal.amazon.com/")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def signature_problem(self, body):
        config = self.server.config
        return sigv4_check.signature_problem(
            self, access_key=config.access_key, secret=config.secret, region=config.region,
            service="bedrock", signer_class=SigV4Auth,
            url="https://" + self.headers["Host"] + self.path, body=body, token=config.token,
            check_token=True)

    def count(self):
        with self.server.lock:
            self.server.counts[self.path] = self.server.counts.get(self.path, 0) + 1
            return self.server.counts[self.path]

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if self.path == "/__requests":
            with self.server.lock:
                return self.reply_json(200, self.server.counts)
        problem = self.signature_problem(body)
        if problem:
            sys.stderr.write(problem + "\n")
            return self.reply_json(403, {"message": problem}, "InvalidSignatureException")
        seen = self.count()
        if self.command == "GET" and self.path == "/foundation-models":
            return self.reply_json(200, MODELS_REPLY)
        parts = self.path.split("/")
        if self.command != "POST" or len(parts) != 4 or parts[1] != "model":
            return self.reply_json(404, {"message": "no route"}, "UnknownOperationException")
        model, operation = unquote(parts[2]), parts[3]
        if not isinstance(json.loads(body or b"{}").get("messages"), list):
            return self.reply_json(400, {"message": "messages required"}, "ValidationException")
        if model == "throttled" or (model == "throttled-once" and seen == 1):
            return self.reply_json(429, {"message": "Too many requests"}, "ThrottlingException")
        if model == "unknown-model":
            return self.reply_json(404, {"message": "model not found"},
                                   "ResourceNotFoundException")
        if operation == "converse":
            if model == "reasoning":
                reply = {"output": {"message": {"role": "assistant", "content": [
                    {"reasoningContent": {"reasoningText": {"text": "hmm"}}}]}}}
                return self.reply_json(200, reply)
            if model == "no-output":
                return self.reply_json(200, {"stopReason": "end_turn"})
            return self.reply_json(200, CONVERSE_REPLY)
        if operation == "converse-stream":
            self.send_response(200)
            self.send_header("Content-Type", "application/vnd.amazon.eventstream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for message in streams(model):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(message), message))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return None
        return self.reply_json(404, {"message": "no route"}, "UnknownOperationException")

    do_GET = handle_any
    do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients drop kept-alive connections (and streams they have read
        # enough of) without ceremony; that is no fault of theirs.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    # Either a port to bind, or an inherited listening socket's descriptor.
    parser.add_argument("--port", type=int)
    parser.add_argument("--listen-fd", type=int)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--token")
    parser.add_argument("--region", default="us-east-1")
    config = parser.parse_args()
    if config.listen_fd is not None:
        server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = socket.socket(fileno=config.listen_fd)
        server.server_address = server.socket.getsockname()
    else:
        server = Server(("127.0.0.1", config.port), Handler)
    server.config = config
    server.lock = threading.Lock()
    server.counts = {}
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
