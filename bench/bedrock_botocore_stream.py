#!/usr/bin/env python3
"""Reads one ConverseStream reply from URL with botocore's event-stream decoder
(EventStreamBuffer, the decoder boto3 uses) and parses each event's JSON
payload, as boto3 does before it hands the event out. Prints one JSON line:
{"seconds": ..., "bytes": ..., "messages": ...}."""

import json
import sys
import time
import urllib.request

from botocore.eventstream import EventStreamBuffer


def main():
    url = sys.argv[1]
    start = time.perf_counter()
    request = urllib.request.Request(url, data=b"{}", method="POST",
                                     headers={"Content-Type": "application/json"})
    received = 0
    messages = 0
    decoder = EventStreamBuffer()
    with urllib.request.urlopen(request) as response:
        while True:
            block = response.read(64 * 1024)
            if not block:
                break
            received += len(block)
            decoder.add_data(block)
            for message in decoder:
                json.loads(message.payload)
                messages += 1
    print(json.dumps({"seconds": time.perf_counter() - start, "bytes": received,
                      "messages": messages}))


if __name__ == "__main__":
    main()
