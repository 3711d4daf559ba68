#!/usr/bin/env python3
"""Checks the loopback Bedrock fake against boto3: boto3's signed requests must
pass the fake's signature check (and a wrong secret must not), and boto3 must
read the fake's Converse, ListFoundationModels and ConverseStream answers.
Exits 0 on success; skips (exit 0 with a note) when the installed botocore has
no Bedrock models."""

import os
import socket
import subprocess
import sys
import time

import boto3
import botocore
from botocore.exceptions import ClientError, EventStreamError

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    session = boto3.session.Session()
    if "bedrock-runtime" not in session.get_available_services():
        print("SKIP: botocore %s has no Bedrock models" % botocore.__version__)
        return 0
    port = free_port()
    fake = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "fake_bedrock.py"), "--port", str(port),
         "--access-key", "AKIDEXAMPLE", "--secret", "secret/key", "--token", "tok"],
        stdout=subprocess.PIPE)
    try:
        assert fake.stdout.readline().strip() == b"READY"
        time.sleep(0.1)
        endpoint = "http://127.0.0.1:%d" % port

        def client(name, secret="secret/key"):
            return boto3.client(name, region_name="us-east-1", endpoint_url=endpoint,
                                aws_access_key_id="AKIDEXAMPLE", aws_secret_access_key=secret,
                                aws_session_token="tok",
                                config=botocore.config.Config(retries={"max_attempts": 1}))

        runtime = client("bedrock-runtime")
        reply = runtime.converse(modelId="anthropic.claude-3-5-sonnet-20240620-v1:0",
                                 messages=[{"role": "user", "content": [{"text": "hi"}]}])
        content = reply["output"]["message"]["content"]
        assert [b.get("text") for b in content[:2]] == ["Hel", "lo"], content
        assert content[2]["toolUse"]["input"] == {"x": 1.5, "list": [True, None]}, content

        events = list(runtime.converse_stream(
            modelId="stream-tools",
            messages=[{"role": "user", "content": [{"text": "hi"}]}])["stream"])
        kinds = [next(iter(e)) for e in events]
        assert kinds[0] == "messageStart" and kinds[-1] == "metadata", kinds
        assert events[-2]["messageStop"]["stopReason"] == "tool_use", events

        try:
            list(runtime.converse_stream(
                modelId="stream-exception",
                messages=[{"role": "user", "content": [{"text": "hi"}]}])["stream"])
            raise AssertionError("the exception frame was not raised")
        except EventStreamError as error:
            assert error.response["Error"]["Code"] == "throttlingException", error.response

        models = client("bedrock").list_foundation_models()["modelSummaries"]
        assert len(models) == 6, models

        try:
            client("bedrock-runtime", secret="wrong").converse(
                modelId="m", messages=[{"role": "user", "content": [{"text": "hi"}]}])
            raise AssertionError("a wrong secret was accepted")
        except ClientError as error:
            assert error.response["Error"]["Code"] == "InvalidSignatureException", error.response
        print("OK")
        return 0
    finally:
        fake.terminate()
        fake.wait()


if __name__ == "__main__":
    sys.exit(main())
