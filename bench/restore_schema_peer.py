#!/usr/bin/env python3
"""The peer of the restore_schema fuzz input benchmark: python3's sqlite3
doing the database work of one input of that target, timed inside this one
process (no process start is timed): a fresh database of this build copied
to a file of its own, the input's SQL run on it, and its schema read as the
check reads it (sqlite_master, then each table's columns and each index's
keys, table_xinfo and index_xinfo).

Usage: restore_schema_peer.py FRESH FOLDER (the fresh database and a folder
to work in). Reads one command per line on standard input and answers each
with one line, the seconds the rounds took:
  rounds <count> <input file>   runs the input's work <count> times (its first
                                byte, the fuzz target's choice, is skipped)
"""
import os
import shutil
import sqlite3
import sys
import time


def one_round(fresh, database, sql):
    for suffix in ("", "-journal", "-wal", "-shm"):
        try:
            os.remove(database + suffix)
        except FileNotFoundError:
            pass
    shutil.copyfile(fresh, database)
    db = sqlite3.connect(database, isolation_level=None)
    db.execute("PRAGMA synchronous=OFF")
    try:
        db.executescript(sql)
    except sqlite3.Error:
        pass
    db.close()
    db = sqlite3.connect(database, isolation_level=None)
    objects = db.execute("SELECT type, name, tbl_name, sql FROM sqlite_master").fetchall()
    for kind, name, _table, text in objects:
        if kind == "table" and not name.startswith("sqlite_") and not (
                text or "").upper().startswith("CREATE VIRTUAL"):
            db.execute("SELECT * FROM pragma_table_xinfo(?) ORDER BY cid", (name,)).fetchall()
        elif kind == "index":
            db.execute("SELECT * FROM pragma_index_xinfo(?) ORDER BY seqno", (name,)).fetchall()
    db.close()


def main():
    fresh, folder = sys.argv[1], sys.argv[2]
    database = os.path.join(folder, "peer.db")
    for line in sys.stdin:
        op, count, path = line.split()
        if op != "rounds":
            raise SystemExit("unknown command: " + op)
        with open(path, "rb") as f:
            sql = f.read()[1:].decode("utf-8", "replace")
        start = time.perf_counter()
        for _ in range(int(count)):
            one_round(fresh, database, sql)
        print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()
