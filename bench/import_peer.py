#!/usr/bin/env python3
"""The peer of the import benchmarks: python3's sqlite3 writing the rows an
import wrote, the same rows into the same schema, with executemany in one
transaction, timed inside this one process (no process start, and not the
reading of the rows, is timed).

Usage: import_peer.py. Reads one command per line on standard input and
answers each with one line, the seconds the writing took:
  insert <template> <source> <target>
      copies <template> (a freshly migrated database) to <target>, reads
      the conversations, messages and stored_files rows of <source> in
      rowid order, and inserts them into <target> table by table with
      executemany in one transaction
"""
import os
import shutil
import sqlite3
import sys
import time

TABLES = ("conversations", "stored_files", "messages")


def insert(template, source, target):
    for suffix in ("", "-wal", "-shm"):
        try:
            os.remove(target + suffix)
        except FileNotFoundError:
            pass
    shutil.copyfile(template, target)
    src = sqlite3.connect(source)
    batches = []
    for table in TABLES:
        columns = [row[1] for row in src.execute(f"PRAGMA table_info({table})")]
        rows = src.execute(f"SELECT {', '.join(columns)} FROM {table} ORDER BY rowid").fetchall()
        placeholders = ", ".join("?" for _ in columns)
        batches.append((f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({placeholders})", rows))
    src.close()
    db = sqlite3.connect(target, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA foreign_keys=ON")
    start = time.perf_counter()
    db.execute("BEGIN IMMEDIATE")
    for sql, rows in batches:
        db.executemany(sql, rows)
    db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def main():
    for line in sys.stdin:
        op, *args = line.split()
        if op != "insert":
            raise SystemExit("unknown command: " + op)
        print(insert(*args), flush=True)


if __name__ == "__main__":
    main()
