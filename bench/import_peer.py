#!/usr/bin/env python3
"""The peer of the import benchmarks: python3's sqlite3 writing the rows an
import wrote, the same rows into the same schema (its full-text trigger on
the messages included) the way the import writes them, many rows to one
INSERT, in one transaction, on a connection set up as Tarsk's pooled ones
are; timed inside this one process (no process start, and not the reading
of the rows, is timed).

Usage: import_peer.py ROWS CACHE_KIB BUSY_MS (the rows one INSERT of the
import writes at most, the pool's page cache in KiB and its busy wait in
milliseconds). Reads one command per line on standard input and answers
each with one line, the seconds the writing took:
  insert <template> <source> <target>
      copies <template> (a freshly migrated database) to <target>, reads
      the conversations, stored_files and messages rows of <source> in
      rowid order, and inserts them into <target> table by table, ROWS
      rows to a statement, in one transaction
"""
import os
import shutil
import sqlite3
import sys
import time

TABLES = ("conversations", "stored_files", "messages")


def statements(src, table, rows_per_insert):
    """The INSERTs that write `table` of `src` again: (sql, parameters)."""
    columns = [row[1] for row in src.execute(f"PRAGMA table_info({table})")]
    rows = src.execute(f"SELECT {', '.join(columns)} FROM {table} ORDER BY rowid").fetchall()
    one = "(" + ", ".join("?" for _ in columns) + ")"
    head = f"INSERT INTO {table} ({', '.join(columns)}) VALUES "
    out = []
    for at in range(0, len(rows), rows_per_insert):
        batch = rows[at : at + rows_per_insert]
        out.append((head + ", ".join(one for _ in batch), [v for row in batch for v in row]))
    return out


def insert(settings, template, source, target):
    rows_per_insert, cache_kib, busy_ms = settings
    for suffix in ("", "-wal", "-shm"):
        try:
            os.remove(target + suffix)
        except FileNotFoundError:
            pass
    shutil.copyfile(template, target)
    src = sqlite3.connect(source)
    work = [s for table in TABLES for s in statements(src, table, rows_per_insert)]
    src.close()
    db = sqlite3.connect(target, isolation_level=None, timeout=busy_ms / 1000)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA foreign_keys=ON")
    db.execute(f"PRAGMA cache_size=-{cache_kib}")
    start = time.perf_counter()
    db.execute("BEGIN IMMEDIATE")
    for sql, parameters in work:
        db.execute(sql, parameters)
    db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def main():
    settings = tuple(int(arg) for arg in sys.argv[1:4])
    for line in sys.stdin:
        op, *args = line.split()
        if op != "insert":
            raise SystemExit("unknown command: " + op)
        print(insert(settings, *args), flush=True)


if __name__ == "__main__":
    main()
