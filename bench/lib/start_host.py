#!/usr/bin/env python3
"""Starts the host service the way a user does: on the app's start screen, through the app's
automation socket (a build with VANTORELLE_TEST_HOOKS), with real input events: the account,
password and pairing code typed, "Start" pressed, and then the dashboard awaited.

    start_host.py SOCKET ACCOUNT     (password and pairing code in BENCH_PASSWORD and
                                      VANTORELLE_PAIRING_CODE: never on a command line)
"""
import json
import os
import socket
import sys
import time

TIMEOUT = 60


class Driver:
    def __init__(self, path):
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    sys.exit(f"start_host: no automation socket at {path}")
                time.sleep(0.2)
        self.sock.settimeout(TIMEOUT)
        self.buffer = b""

    def call(self, **request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                sys.exit("start_host: the app closed its automation socket")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def wait_for(self, name):
        """Until the item exists and no page is sliding in (those ignore input)."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if (self.call(cmd="exists", objectName=name).get("value")
                    and not self.call(cmd="get", objectName="navigator",
                                      property="busy").get("value")):
                return
            time.sleep(0.1)
        shown = self.call(cmd="texts").get("value")
        sys.exit(f"start_host: {name} did not show; the screen shows {shown}")

    def do(self, **request):
        reply = self.call(**request)
        if not reply.get("ok"):
            sys.exit(f"start_host: {request['cmd']} {request['objectName']}: {reply}")


def main():
    path, account = sys.argv[1], sys.argv[2]
    app = Driver(path)
    app.wait_for("hostStartView")
    app.do(cmd="type", objectName="accountField", text=account)
    app.do(cmd="type", objectName="passwordField", text=os.environ["BENCH_PASSWORD"])
    app.do(cmd="type", objectName="pairingCodeField", text=os.environ["VANTORELLE_PAIRING_CODE"])
    app.do(cmd="click", objectName="startButton")
    app.wait_for("hostInfoPage")


if __name__ == "__main__":
    main()
