#!/usr/bin/env python3
"""A thousand tunnels at once: opens --tunnels connections spread over the vantorelle-connect
listeners given, and keeps every one carrying bytes (a small block each second, checked on its
way back from the echo service behind the host), sampling the backend's memory, descriptors and
threads.
Prints figures as "key value" lines; exits 1 when a tunnel that opened lost or changed bytes.
"""
import argparse
import asyncio
import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from echo_service import echo  # noqa: E402


PAYLOAD = 1024


class Tunnel:
    def __init__(self, port, index):
        self.port = port
        self.index = index
        self.reader = self.writer = None
        self.checked = 0

    async def exchange(self, tag):
        block = (f"{self.index}:{tag}:".encode() + os.urandom(PAYLOAD))[:PAYLOAD]
        self.writer.write(block)
        await self.writer.drain()
        got = await asyncio.wait_for(self.reader.readexactly(PAYLOAD), 30)
        if got != block:
            raise RuntimeError(f"tunnel {self.index}: bytes changed")
        self.checked += PAYLOAD

    async def open(self):
        """True once the tunnel carried its first block; False when it was refused (closed)."""
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        try:
            await self.exchange("open")
            return True
        except (asyncio.IncompleteReadError, ConnectionError):
            self.writer.close()
            return False


def proc_figures(pid):
    status = open(f"/proc/{pid}/status").read()
    field = lambda name: int(next(l.split()[1] for l in status.splitlines() if l.startswith(name)))
    return field("VmRSS:"), len(os.listdir(f"/proc/{pid}/fd")), field("Threads:")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ports", required=True, help="vantorelle-connect listeners, a,b,c")
    parser.add_argument("--echo-port", type=int, required=True)
    parser.add_argument("--ready", required=True, help="made once every tunnel is open")
    parser.add_argument("--backend-pid", type=int, required=True)
    parser.add_argument("--tunnels", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--prefix", default="")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ports = [int(p) for p in args.ports.split(",")]
    server = await asyncio.start_server(echo, "127.0.0.1", args.echo_port, backlog=2048)
    out = lambda key, value: print(f"{args.prefix}{key} {value}", flush=True)

    # Open them all, a batch at a time, as many clients connecting at once would.
    tunnels = [Tunnel(ports[i % len(ports)], i) for i in range(args.tunnels)]
    began = time.perf_counter()
    opened = []
    for start in range(0, len(tunnels), 50):
        batch = tunnels[start:start + 50]
        results = await asyncio.gather(*(t.open() for t in batch))
        opened += [t for t, ok in zip(batch, results) if ok]
    out("tunnels-asked", args.tunnels)
    out("tunnels-open", len(opened))
    out("tunnels-refused", args.tunnels - len(opened))
    out("open-all-s", f"{time.perf_counter() - began:.2f}")

    failures = []

    async def carry(t):
        tag = 0
        await asyncio.sleep(t.index % 100 / 100)  # spread over the second
        while time.perf_counter() < deadline:
            tag += 1
            try:
                await t.exchange(tag)
            except Exception as e:  # any loss ends the run's verdict
                failures.append(f"tunnel {t.index}: {e!r}")
                return
            await asyncio.sleep(1)

    deadline = time.perf_counter() + args.seconds
    carriers = [asyncio.create_task(carry(t)) for t in opened]
    # The control API is timed from another process meanwhile (see run.sh).
    open(args.ready, "w").close()
    samples = []
    while time.perf_counter() < deadline:
        samples.append(proc_figures(args.backend_pid))
        await asyncio.sleep(1)
    await asyncio.gather(*carriers)
    out("backend-rss-kib-max", max(s[0] for s in samples))
    out("backend-fds-max", max(s[1] for s in samples))
    out("backend-threads-max", max(s[2] for s in samples))
    out("bytes-checked", sum(t.checked for t in opened))
    out("carry-failures", len(failures))
    for f in failures[:10]:
        out("failure", f)
    for t in opened:
        t.writer.close()
    server.close()
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(asyncio.run(main()))
