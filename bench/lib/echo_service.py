"""The echo service the long benchmarks put behind the host: every byte goes back as it came."""

CHUNK = 64 << 10


async def echo(reader, writer):
    try:
        while data := await reader.read(CHUNK):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()
