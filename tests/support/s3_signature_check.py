#!/usr/bin/env python3
"""A signature check in front of a loopback S3 server (s3rver).

Every request is checked before it is passed on:
  - the x-amz-content-sha256 header must be the SHA-256 of the body as it
    arrived (or UNSIGNED-PAYLOAD): else 400 XAmzContentSHA256Mismatch;
  - the signature is recomputed with botocore's S3SigV4Auth from the
    headers the client says it signed, for the configured key, secret and
    region: a wrong one is 403 SignatureDoesNotMatch, as S3 answers.
What passes goes to the server unchanged (Host included) and its answer
comes back unchanged. GET /__checked answers {"passed": n, "refused": n}.

Usage: s3_signature_check.py (--port N | --listen-fd FD) --upstream PORT
       --access-key AK --secret SK [--region R]
"""

import argparse
import hashlib
import http.client
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth

import sigv4_check

HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
               "proxy-connection"}


def error_xml(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s"
            "</Message></Error>" % (code, escape(message))).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if self.command != "HEAD":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def refuse(self, status, code, message):
        with self.server.lock:
            self.server.refused += 1
        sys.stderr.write("%s %s: %s\n" % (self.command, self.path, message))
        self.reply(status, error_xml(code, message), [("Content-Type", "application/xml")])

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def signature_problem(self):
        config = self.server.config
        # The body's hash is checked on its own before: botocore signs the
        # x-amz-content-sha256 header as it stands.
        return sigv4_check.signature_problem(
            self, access_key=config.access_key, secret=config.secret, region=config.region,
            service="s3", signer_class=S3SigV4Auth,
            url="http://" + self.headers["Host"] + self.path,
            required=("host", "x-amz-date", "x-amz-content-sha256"))

    def handle_any(self):
        body = self.read_body()
        if self.command == "GET" and self.path == "/__checked":
            with self.server.lock:
                counts = {"passed": self.server.passed, "refused": self.server.refused}
            return self.reply(200, json.dumps(counts).encode())
        claimed = self.headers.get("X-Amz-Content-SHA256", "")
        if claimed != "UNSIGNED-PAYLOAD" and claimed != hashlib.sha256(body).hexdigest():
            return self.refuse(400, "XAmzContentSHA256Mismatch",
                               "The provided 'x-amz-content-sha256' header does not match what "
                               "was computed.")
        problem = self.signature_problem()
        if problem:
            return self.refuse(403, "SignatureDoesNotMatch", problem)
        with self.server.lock:
            self.server.passed += 1
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.config.upstream,
                                              timeout=600)
        headers = {name: value for name, value in self.headers.items()
                   if name.lower() not in HOP_HEADERS}
        headers["Content-Length"] = str(len(body))
        upstream.request(self.command, self.path, body=body, headers=headers)
        answer = upstream.getresponse()
        data = answer.read()
        self.send_response_only(answer.status, answer.reason)
        for name, value in answer.getheaders():
            if name.lower() in HOP_HEADERS or name.lower() == "content-length":
                continue
            self.send_header(name, value)
        if self.command == "HEAD":
            self.send_header("Content-Length", answer.getheader("Content-Length", "0"))
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        upstream.close()
        return None

    do_GET = handle_any
    do_PUT = handle_any
    do_POST = handle_any
    do_HEAD = handle_any
    do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    parser.add_argument("--listen-fd", type=int)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--region", default="us-east-1")
    config = parser.parse_args()
    if config.listen_fd is not None:
        server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = socket.socket(fileno=config.listen_fd)
    else:
        server = Server(("127.0.0.1", config.port), Handler)
    server.config = config
    server.lock = threading.Lock()
    server.passed = 0
    server.refused = 0
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
