#!/usr/bin/env python3
"""Puts objects into a loopback S3 server with boto3, sixteen at a time.

Usage: put_objects.py ENDPOINT BUCKET [--filler PREFIX COUNT [--suffix S]] [KEY...]
  --filler PREFIX COUNT   COUNT keys PREFIX0000S, PREFIX0001S, ... (body "x")
  KEY                     one key (body: the key's own text)
The key pair and region are s3rver's: "S3RVER", us-east-1, path style.
"""

import argparse
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("endpoint")
    parser.add_argument("bucket")
    parser.add_argument("--filler", nargs=2, metavar=("PREFIX", "COUNT"))
    parser.add_argument("--suffix", default="")
    parser.add_argument("keys", nargs="*")
    args = parser.parse_intermixed_args()
    client = boto3.client("s3", endpoint_url=args.endpoint, region_name="us-east-1",
                          aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
                          config=Config(s3={"addressing_style": "path"},
                                        max_pool_connections=16))
    objects = [(key, key.encode()) for key in args.keys]
    if args.filler:
        prefix, count = args.filler[0], int(args.filler[1])
        objects += [("%s%04d%s" % (prefix, i, args.suffix), b"x") for i in range(count)]
    with ThreadPoolExecutor(16) as pool:
        for done in pool.map(lambda o: client.put_object(Bucket=args.bucket, Key=o[0], Body=o[1]),
                             objects):
            assert done["ResponseMetadata"]["HTTPStatusCode"] == 200


if __name__ == "__main__":
    main()
