#!/usr/bin/env python3
"""The soak's clients: vantorelle-connect processes that come and go, each carrying a few
tunnels at a time to an echo service behind the host. Every tunnel sends a stretch of random
bytes and checks that exactly those bytes come back, in order, before it closes.

Bounded: --clients processes, --tunnels tunnels each at once, at most --rate-kib KiB/s per
tunnel, for --seconds. Writes one line of running totals a second to --stats and a summary at
the end; exits 1 when any tunnel lost, changed or stalled its bytes, or a client failed.
"""
import argparse
import asyncio
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from echo_service import echo  # noqa: E402


BLOCK = os.urandom(4 << 20)  # the bytes a tunnel sends are a stretch of this, wrapping around
CHUNK = 64 << 10
IN_FLIGHT = 256 << 10  # sent but not yet back


class Totals:
    def __init__(self):
        self.started = time.monotonic()
        self.connect_starts = 0
        self.tunnels_opened = 0
        self.tunnels_ok = 0
        self.tunnels_open = 0
        self.bytes_checked = 0
        self.failures = []

    def fail(self, what):
        self.failures.append(what)
        print(f"soak-clients: {time.monotonic() - self.started:7.1f} s: {what}", file=sys.stderr,
              flush=True)

    def line(self):
        return (f"{time.monotonic() - self.started:.1f} {self.connect_starts} {self.tunnels_opened} "
                f"{self.tunnels_ok} {self.tunnels_open} {self.bytes_checked} {len(self.failures)}")


def stretch(offset, length):
    """`length` bytes of BLOCK from `offset` on, wrapping around."""
    out = bytearray()
    while length > 0:
        piece = BLOCK[offset:offset + length]
        out += piece
        length -= len(piece)
        offset = 0
    return bytes(out)


async def one_tunnel(port, totals, rng, rate):
    """Opens one tunnel through the client's listener and checks every byte it carries."""
    size = rng.randint(1 << 10, 2 << 20)
    start = rng.randrange(len(BLOCK))
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    totals.tunnels_opened += 1
    totals.tunnels_open += 1
    try:
        sent = 0
        back = 0
        began = time.monotonic()

        async def send():
            nonlocal sent
            while sent < size:
                while sent - back >= IN_FLIGHT:
                    await asyncio.sleep(0.005)
                n = min(CHUNK, size - sent)
                writer.write(stretch((start + sent) % len(BLOCK), n))
                await writer.drain()
                sent += n
                # The rate bound: never ahead of `rate` bytes a second.
                ahead = sent / rate - (time.monotonic() - began)
                if ahead > 0:
                    await asyncio.sleep(ahead)

        sender = asyncio.create_task(send())
        try:
            while back < size:
                try:
                    data = await asyncio.wait_for(reader.read(CHUNK), 60)
                except asyncio.TimeoutError:
                    raise RuntimeError(f"stalled: {back} of {size} bytes back after 60 s")
                if not data:
                    raise RuntimeError(f"closed after {back} of {size} bytes came back")
                want = stretch((start + back) % len(BLOCK), len(data))
                if data != want:
                    first = next(i for i in range(len(data)) if data[i] != want[i])
                    raise RuntimeError(f"byte {back + first} of {size} differs")
                back += len(data)
                totals.bytes_checked += len(data)
        finally:
            sender.cancel()
        # Nothing beyond what was sent.
        try:
            extra = await asyncio.wait_for(reader.read(1), 0.05)
        except asyncio.TimeoutError:
            extra = b""
        if extra:
            raise RuntimeError("more bytes came back than were sent")
        totals.tunnels_ok += 1
    finally:
        totals.tunnels_open -= 1
        writer.close()


async def checked_tunnel(port, totals, rng, rate, who):
    try:
        await one_tunnel(port, totals, rng, rate)
    except (OSError, RuntimeError) as e:
        totals.fail(f"{who}: tunnel: {e}")


async def client(index, args, totals, deadline):
    """One client slot: vantorelle-connect runs a while carrying tunnels, stops, comes back."""
    rng = random.Random(index)
    port = args.listen_base + index
    who = f"soak-{index}"
    env = dict(os.environ, VANTORELLE_PAIRING_CODE=args.code)
    while time.monotonic() < deadline - 5:
        proc = await asyncio.create_subprocess_exec(
            args.connect, "--host", f"127.0.0.1:{args.tunnel_port}", "--peer", args.peer,
            "--client-id", who, "--listen", f"127.0.0.1:{port}", env=env,
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE)
        totals.connect_starts += 1
        line = await asyncio.wait_for(proc.stdout.readline(), 30)
        if b"listening on" not in line:
            err = (await proc.stderr.read()).decode(errors="replace").strip()
            totals.fail(f"{who}: vantorelle-connect did not listen: {line!r} {err}")
            await proc.wait()
            await asyncio.sleep(5)
            continue
        until = min(deadline, time.monotonic() + rng.uniform(20, 60))
        workers = []

        async def worker():
            while time.monotonic() < until:
                await checked_tunnel(port, totals, rng, args.rate_kib * 1024, who)
                await asyncio.sleep(rng.uniform(0, 0.3))

        for _ in range(args.tunnels):
            workers.append(asyncio.create_task(worker()))
        await asyncio.gather(*workers)
        # Every tunnel of this run is closed: the client leaves.
        proc.send_signal(signal.SIGTERM)
        err = (await proc.stderr.read()).decode(errors="replace").strip()
        rc = await proc.wait()
        # Ended by the signal, or by its own handler for it.
        if rc not in (0, -signal.SIGTERM):
            totals.fail(f"{who}: vantorelle-connect ended with {rc}: {err}")
        elif err:
            totals.fail(f"{who}: vantorelle-connect wrote: {err}")
        await asyncio.sleep(rng.uniform(1, 5))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", required=True)
    parser.add_argument("--tunnel-port", type=int, required=True)
    parser.add_argument("--echo-port", type=int, required=True)
    parser.add_argument("--listen-base", type=int, required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--tunnels", type=int, default=3)
    parser.add_argument("--rate-kib", type=int, default=512)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--stats", required=True)
    args = parser.parse_args()
    args.code = os.environ.get("VANTORELLE_PAIRING_CODE", "")
    totals = Totals()
    server = await asyncio.start_server(echo, "127.0.0.1", args.echo_port)
    deadline = time.monotonic() + args.seconds
    with open(args.stats, "w", buffering=1) as stats:
        print("seconds connect_starts tunnels_opened tunnels_ok tunnels_open bytes_checked failures",
              file=stats)

        async def report():
            while True:
                print(totals.line(), file=stats)
                await asyncio.sleep(1)

        reporter = asyncio.create_task(report())
        await asyncio.gather(*(client(i, args, totals, deadline) for i in range(args.clients)))
        reporter.cancel()
        print(totals.line(), file=stats)
    server.close()
    print(f"clients: {totals.connect_starts} vantorelle-connect runs, {totals.tunnels_opened} tunnels "
          f"opened, {totals.tunnels_ok} checked whole, {totals.bytes_checked} bytes came back as "
          f"sent, {len(totals.failures)} failures")
    for f in totals.failures[:20]:
        print(f"  {f}")
    return 1 if totals.failures or totals.tunnels_ok != totals.tunnels_opened else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
