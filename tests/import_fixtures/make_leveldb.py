#!/usr/bin/env python3
"""Writes a LevelDB folder laid out as a browser's local storage.

make_leveldb.py OUT ENTRIES.json [--compact], where ENTRIES is a list of
  {"key": "persist:cherry-studio", "value": "text"}
each stored under the origin "file://" as the browser keys it, with the
value as UTF-16LE text behind its 0 marker. The records stay in the log
(*.log) unless --compact moves them into an uncompressed table (*.ldb).
"""
import json
import sys

import plyvel


def main():
    out, entries_path = sys.argv[1], sys.argv[2]
    compact = "--compact" in sys.argv[3:]
    with open(entries_path, encoding="utf-8") as f:
        entries = json.load(f)
    db = plyvel.DB(out, create_if_missing=True, compression=None)
    db.put(b"VERSION", b"1")
    db.put(b"META:file://", b"\x08\x80\x80\x80\x80\x10")
    for entry in entries:
        key = b"_file://\x00\x01" + entry["key"].encode("latin-1")
        db.put(key, b"\x00" + entry["value"].encode("utf-16-le"))
    if compact:
        db.compact_range()
    db.close()


if __name__ == "__main__":
    main()
