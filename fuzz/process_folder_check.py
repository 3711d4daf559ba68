#!/usr/bin/env python3
"""A replay killed with SIGKILL once it has made its process folder leaves
that folder behind; the next replay that runs to its end removes it, whether
the killed one has been waited for yet or is still a zombie, and whatever it
held (nothing, when the kill came right after the folder was made).

Usage: process_folder_check.py TARSK_FUZZ CORPUS (the replay program and a
corpus of the skill_downloads target, which writes into its folder)."""

import os
import signal
import subprocess
import sys
import tempfile
import time


def fail(message):
    print("process_folder_check: " + message, file=sys.stderr)
    sys.exit(1)


def zombie(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")


def killed_replay(program, corpus, env, folder_of):
    """Starts a replay, kills it as soon as its folder exists; the process
    and its folder. None when the replay ended first."""
    replay = subprocess.Popen([program, "skill_downloads", corpus], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    folder = folder_of(replay.pid)
    deadline = time.monotonic() + 60
    while not os.path.isdir(folder):
        if replay.poll() is not None or time.monotonic() > deadline:
            replay.kill()
            replay.wait()
            return None
    replay.send_signal(signal.SIGKILL)
    return replay, folder


def main():
    program, corpus = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as temporary:
        env = dict(os.environ, TMPDIR=temporary, TARSK_LOG="error")
        folder_of = lambda pid: os.path.join(temporary, "tarsk-fuzz-%d" % pid)
        for waited in (False, True):
            for _ in range(20):
                killed = killed_replay(program, corpus, env, folder_of)
                if killed:
                    break
            else:
                fail("no replay could be killed while it ran")
            replay, folder = killed
            if waited:
                replay.wait()
            else:
                while not zombie(replay.pid):
                    time.sleep(0.001)
            if not os.path.isdir(folder):
                fail("the killed replay left no folder to remove")
            subprocess.run([program, "skill_downloads", corpus], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            left = os.listdir(temporary)
            replay.wait()
            if left:
                fail("left after the next replay (%s): %s" %
                     ("killed one waited for" if waited else "killed one a zombie", left))
    return 0


if __name__ == "__main__":
    sys.exit(main())
