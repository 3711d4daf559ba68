#!/usr/bin/env python3
"""boto3's side of the S3 backup benchmark, against a loopback s3rver.

Usage: s3_boto3_peer.py ENDPOINT BUCKET upload FILE KEY
       s3_boto3_peer.py ENDPOINT BUCKET download KEY FILE
       s3_boto3_peer.py ENDPOINT BUCKET get KEY FILE      (one GetObject, streamed)
       s3_boto3_peer.py ENDPOINT BUCKET list PREFIX
Prints the seconds the operation itself took (client made, imports done
before the clock starts); a listing also prints the number of keys.
"""

import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, bucket, operation = sys.argv[1:4]
    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
                          config=Config(s3={"addressing_style": "path"}))
    began = time.monotonic()
    if operation == "upload":
        client.upload_file(sys.argv[4], bucket, sys.argv[5])
        extra = ""
    elif operation == "download":
        client.download_file(bucket, sys.argv[4], sys.argv[5])
        extra = ""
    elif operation == "get":
        body = client.get_object(Bucket=bucket, Key=sys.argv[4])["Body"]
        with open(sys.argv[5], "wb") as out:
            for chunk in body.iter_chunks(1 << 20):
                out.write(chunk)
        extra = ""
    elif operation == "list":
        count = 0
        for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket,
                                                                     Prefix=sys.argv[4]):
            count += len(page.get("Contents", []))
        extra = " %d" % count
    else:
        sys.exit("unknown operation " + operation)
    print("%.6f%s" % (time.monotonic() - began, extra))


if __name__ == "__main__":
    main()
