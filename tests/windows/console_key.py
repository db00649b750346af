#!/usr/bin/env python3
"""Runs a console program on a pseudo-terminal, as in a user's console window, waits until its
output shows a text, presses Ctrl+C there and exits with the program's exit code (124 when it
did not end within 20 seconds; 125 when the text never came). Its output, without the terminal's
control sequences, goes to standard output.

    console_key.py READY-TEXT PROGRAM [ARGUMENTS...]
"""
import os
import pty
import re
import select
import signal
import sys
import time


def main():
    ready, command = sys.argv[1].encode(), sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen = b""
    code = None

    def pump(seconds, until=None):
        nonlocal seen, code
        end = time.monotonic() + seconds
        while time.monotonic() < end and code is None:
            if until is not None and until in re.sub(rb"\x1b\[[0-9;?]*[a-zA-Z]|\s", b"", seen):
                return True
            readable, _, _ = select.select([fd], [], [], 0.2)
            if readable:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    pass
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
        return False

    # The terminal draws the text in pieces; compare without spaces and control sequences.
    if not pump(60, re.sub(rb"\s", b"", ready)):
        code = 125 if code is None else code
    else:
        time.sleep(0.5)
        os.write(fd, b"\x03")
        pump(20)
        if code is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            code = 124
    sys.stdout.write(re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]", "", seen.decode(errors="replace")))
    return code


sys.exit(main())
