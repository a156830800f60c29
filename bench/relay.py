#!/usr/bin/python3
"""A TCP relay that adds a round trip of latency, for benchmarks on one machine.

It accepts on a local port, connects each connection to a target, and passes
every chunk it reads, in each direction, on only when DELAY seconds have gone
by since it arrived, in order. The kernel completes the client's connect at
once, so the client's first bytes count as arriving no earlier than a round
trip after the accept, as if its SYN and SYN-ACK had crossed the link: a new
connection costs its round trip. It models latency alone: no bandwidth limit,
no loss, and the kernel's ACKs on each side stay local, so a sender's Nagle
wait or a window that fills does not see the long round trip. A delay of
75 ms each way is a 150 ms round trip.

Run alone: relay.py LISTEN_PORT TARGET_HOST TARGET_PORT [ONE_WAY_MS]; or
start Relay(...) in a script; it serves from a thread of its own and counts
the connections it accepted.
"""

import asyncio
import sys
import threading
import time

CHUNK = 1 << 16


async def _carry(reader, writer, delay, opened=0.0):
    """Reads chunks from reader and writes each to writer delay seconds after
    it arrived, or after opened (a time.monotonic()) when that is later; the
    end of the stream is passed on the same way."""
    queue = asyncio.Queue()

    async def read():
        while True:
            try:
                data = await reader.read(CHUNK)
            except OSError:  # a reset ends the stream here too
                data = b""
            queue.put_nowait((max(time.monotonic(), opened) + delay, data))
            if not data:
                return

    async def write():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    reading = asyncio.ensure_future(read())
    try:
        await write()
    finally:
        reading.cancel()


class Relay:
    """A relay from 127.0.0.1:port (a free one when 0) to target_host:target_port."""

    def __init__(self, target_host, target_port, one_way=0.075, port=0):
        self.target = (target_host, target_port)
        self.delay = one_way
        self.port = port
        self.accepted = 0
        self._loop = None
        self._server = None
        self._thread = None
        self._ready = threading.Event()

    async def _serve_one(self, client_reader, client_writer):
        self.accepted += 1
        opened = time.monotonic() + 2 * self.delay
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
        except OSError:
            client_writer.close()
            return
        try:
            # Either side that fails (a reset) ends both.
            await asyncio.gather(_carry(client_reader, server_writer, self.delay, opened),
                                 _carry(server_reader, client_writer, self.delay))
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            for w in (client_writer, server_writer):
                w.close()

    async def _start(self):
        self._server = await asyncio.start_server(self._serve_one, "127.0.0.1", self.port)
        self.port = self._server.sockets[0].getsockname()[1]

    def _run(self):
        self._loop = asyncio.new_event_loop()
        self._loop.run_until_complete(self._start())
        self._ready.set()
        self._loop.run_forever()
        self._server.close()
        self._loop.run_until_complete(self._server.wait_closed())
        for task in asyncio.all_tasks(self._loop):
            task.cancel()
        self._loop.run_until_complete(asyncio.sleep(0))
        self._loop.close()

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait()
        return self

    def stop(self):
        if self._loop:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
            self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) not in (4, 5):
        print("usage: relay.py LISTEN_PORT TARGET_HOST TARGET_PORT [ONE_WAY_MS]",
              file=sys.stderr)
        return 2
    one_way = float(argv[4]) / 1000 if len(argv) == 5 else 0.075
    relay = Relay(argv[2], int(argv[3]), one_way, int(argv[1])).start()
    print("relay 127.0.0.1:%d -> %s:%s, %g ms each way" % (relay.port, argv[2], argv[3],
                                                           one_way * 1000), flush=True)
    try:
        relay._thread.join()
    except KeyboardInterrupt:
        relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
