#!/usr/bin/env python3
"""The peer of the list and search benchmarks: python3's sqlite3 running the
SQL that Tarsk runs, on the same database file, timed inside this one process
(no process start is timed). The connection is set up as each of Tarsk's
pooled connections is: foreign keys on, the same page cache, the same busy
wait.

Usage: sqlite_peer.py DATABASE CACHE_KIB BUSY_MS (the pool's page cache in
KiB and its busy wait in milliseconds). Reads one command per line on
standard input and answers each with one line, the seconds its SQL took:
  list <sql>             runs the statement, fetches every row
  search <title sql>\t<message sql>\t<conversation sql>\t<pattern>\t<phrase>
                         the title query (pattern and the limit 50 bound),
                         the full-text query (phrase and 50 bound), then one
                         conversation load per message row whose conversation
                         is new, as the search command does
"""
import sqlite3
import sys
import time


def search(db, title_sql, message_sql, conversation_sql, pattern, phrase):
    seen = set()
    hits = 0
    for row in db.execute(title_sql, (pattern,)).fetchall():
        if row[0] not in seen:
            seen.add(row[0])
            hits += 1
    try:
        rows = db.execute(message_sql, (phrase, 50)).fetchall()
    except sqlite3.Error:
        rows = []
    for _message_id, conversation_id, _preview in rows:
        if conversation_id in seen:
            continue
        seen.add(conversation_id)
        loaded = db.execute(conversation_sql, (conversation_id,)).fetchall()
        if loaded:
            hits += 1
            if hits >= 50:
                break
    return hits


def main():
    database, cache_kib, busy_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    db = sqlite3.connect(database, timeout=busy_ms / 1000)
    db.execute("PRAGMA foreign_keys=ON")
    db.execute(f"PRAGMA cache_size=-{cache_kib}")
    for line in sys.stdin:
        op, _, rest = line.rstrip("\n").partition(" ")
        start = time.perf_counter()
        if op == "list":
            db.execute(rest).fetchall()
        elif op == "search":
            search(db, *rest.split("\t"))
        else:
            raise SystemExit("unknown command: " + op)
        print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()
