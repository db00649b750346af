#!/usr/bin/env python3
"""Runs a console program on a pseudo-terminal, as in a user's console window, and passes its
output on line by line without the terminal's control sequences. SIGTERM or SIGINT to this
script presses Ctrl+C in that console (what a Windows console program hears as CTRL_C_EVENT);
exits with the program's exit code.

    console_run.py PROGRAM [ARGUMENTS...]
"""
import os
import pty
import re
import select
import signal
import sys
import termios

CONTROL = re.compile(rb"\x1b\[([0-9;?]*)([a-zA-Z])|\x1b\][^\x07]*\x07|\r")


def plain(line):
    # Wine's console draws a space as "cursor forward"; every other sequence is dropped.
    def text(match):
        if match.group(2) == b"C":
            return b" " * int(match.group(1) or b"1")
        return b""

    return CONTROL.sub(text, line)


def main():
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    pressed = []
    signal.signal(signal.SIGTERM, lambda *_: pressed.append(True))
    signal.signal(signal.SIGINT, lambda *_: pressed.append(True))
    pending = b""
    while True:
        if pressed:
            pressed.clear()
            # Not echoed as "^C" before the program's next line.
            modes = termios.tcgetattr(fd)
            modes[3] &= ~(termios.ECHO | termios.ECHOCTL)
            termios.tcsetattr(fd, termios.TCSANOW, modes)
            os.write(fd, b"\x03")
        try:
            readable, _, _ = select.select([fd], [], [], 0.2)
        except InterruptedError:
            continue
        if readable:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                sys.stdout.buffer.write(plain(line) + b"\n")
            sys.stdout.flush()
    if pending:
        sys.stdout.buffer.write(plain(pending) + b"\n")
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


sys.exit(main())
