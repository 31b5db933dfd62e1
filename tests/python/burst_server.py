"""A loopback HTTP/1.1 server for bursts of many concurrent calls, run as its own process.

``python burst_server.py`` listens on 127.0.0.1, prints its URL on a line
of its own and answers every POST with a short Chat Completions stream on a
kept-alive connection (or with the same answer as one JSON body when the
request does not ask for a stream). It reads commands on stdin, one a line,
and answers each on stdout:

- "group N" holds answers back until N requests are waiting and then sends
  them all together, so a burst of N calls really has N exchanges open at
  once (1, the start, holds nothing); answers "ok".
- "hold N" holds the answers to the next N requests back, whatever the
  group, until "release", which sends them and answers with their number;
  answers "ok". "waiting N" answers with the number of answers so held once
  it reaches N (or after HOLD_LIMIT seconds), so that a client can act
  while N exchanges are open by construction.
- "delay S" holds each answer S seconds more (after its group); answers
  "ok".
- "closing" makes every later answer say "connection: close", and the
  server shut its sending side after it, so that each request takes a new
  connection; answers "ok".
- "accepted" answers with the number of connections accepted so far,
  "requests" with the number of requests received so far, and "open" with
  the number of connections open: one counts as open until the server reads
  the end of the client's stream, and a socket closes only with its last
  descriptor, so a copy held by another process (a forked child) keeps its
  connection open after the client closed its own.
- "mark" notes the connections open now and answers with their number;
  "unused" answers with how many of those are still open and have had no
  request since.
- "stamps" answers with a JSON object of what came since the last
  "stamps": "accepted" maps the content of each request's last message to
  the time.monotonic() at which its connection was accepted (the first such
  request's, where a content repeats), and "moments" lists the times of the
  accepts and of the requests received, so that a client can tell a call
  that waited for its connection, or for the server, from one that stalled.

The server ends at the end of its stdin. An argument sets the listening
socket's backlog (2048 by default, so a burst's connections are not held
back). One asyncio loop serves every connection, so a burst of a thousand
streams costs a thousand sockets, not a thousand threads.
"""

import asyncio
import json
import resource
import socket
import sys
import time


def stream_body():
    base = {"id": "c1", "object": "chat.completion.chunk", "model": "m"}
    payloads = [
        {**base, "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]},
        {**base, "choices": [{"index": 0, "delta": {"content": "hi"}}]},
        {**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
        {**base, "choices": [], "usage": {"prompt_tokens": 3, "completion_tokens": 1}},
    ]
    events = [("data: " + json.dumps(p) + "\n\n").encode() for p in payloads] + [b"data: [DONE]\n\n"]
    head = b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
    return head + b"".join(b"%x\r\n%s\r\n" % (len(e), e) for e in events) + b"0\r\n\r\n"


def json_body():
    document = {
        "id": "c1", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 1},
    }
    body = json.dumps(document).encode()
    head = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % len(body)
    return head + body


def closing(answer):
    return answer.replace(b"\r\n\r\n", b"\r\nconnection: close\r\n\r\n", 1)


STREAM_ANSWER = stream_body()
JSON_ANSWER = json_body()
ANSWERS = {False: (JSON_ANSWER, STREAM_ANSWER), True: (closing(JSON_ANSWER), closing(STREAM_ANSWER))}

# A group that never fills up (a client that failed) is answered after this
# many seconds, so the client's own error shows instead of a hang.
HOLD_LIMIT = 60


class Server:
    def __init__(self):
        self.group = 1
        self.closing = False
        self.hold_left = 0  # requests whose answers wait for "release"
        self.held = []  # futures of those answers
        self.delay = 0.0
        self.accepted = 0
        self.requests = 0
        self.waiting = []  # futures of held answers
        self.open = {}  # connection -> whether it has had a request since the last "mark"
        self.marked = set()
        self.stamps = {}  # last message's content -> accept time of its connection
        self.moments = []  # times of accepts and requests since the last "stamps"

    async def release_when_grouped(self):
        release = asyncio.get_running_loop().create_future()
        if self.hold_left:
            # Held until "release" however long that takes: the client
            # that asked for the hold sends it.
            self.hold_left -= 1
            self.held.append(release)
            await release
            return
        self.waiting.append(release)
        if len(self.waiting) >= self.group:
            for f in self.waiting:
                if not f.done():
                    f.set_result(None)
            self.waiting = []
        try:
            await asyncio.wait_for(release, HOLD_LIMIT)
        except asyncio.TimeoutError:
            pass

    def release(self):
        held, self.held, self.hold_left = self.held, [], 0
        for f in held:
            if not f.done():
                f.set_result(None)
        return len(held)

    async def waiting_for(self, n):
        deadline = time.monotonic() + HOLD_LIMIT
        while len(self.held) < n and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return len(self.held)

    async def serve(self, reader, writer):
        accepted_at = time.monotonic()
        self.moments.append(accepted_at)
        self.accepted += 1
        self.open[writer] = False
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                body = await reader.readexactly(length)
                self.requests += 1
                self.moments.append(time.monotonic())
                self.open[writer] = True
                document = json.loads(body)
                self.stamps.setdefault(document["messages"][-1]["content"], accepted_at)
                close = self.closing
                answer = ANSWERS[close][bool(document.get("stream"))]
                await self.release_when_grouped()
                if self.delay:
                    await asyncio.sleep(self.delay)
                writer.write(answer)
                await writer.drain()
                if close:
                    writer.write_eof()
                    while await reader.read(65536):
                        pass
                    break
        except (asyncio.IncompleteReadError, asyncio.CancelledError, ConnectionError):
            pass
        finally:
            del self.open[writer]
            self.marked.discard(writer)
            writer.close()

    async def commands(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            command, _, argument = line.partition(" ")
            if command == "group":
                self.group = int(argument)
                print("ok", flush=True)
            elif command == "hold":
                self.hold_left = int(argument)
                print("ok", flush=True)
            elif command.strip() == "release":
                print(self.release(), flush=True)
            elif command == "waiting":
                print(await self.waiting_for(int(argument)), flush=True)
            elif command == "delay":
                self.delay = float(argument)
                print("ok", flush=True)
            elif command.strip() == "accepted":
                print(self.accepted, flush=True)
            elif command.strip() == "closing":
                self.closing = True
                print("ok", flush=True)
            elif command.strip() == "open":
                print(len(self.open), flush=True)
            elif command.strip() == "requests":
                print(self.requests, flush=True)
            elif command.strip() == "mark":
                self.marked = set(self.open)
                self.open = dict.fromkeys(self.open, False)
                print(len(self.marked), flush=True)
            elif command.strip() == "unused":
                print(sum(not self.open[w] for w in self.marked), flush=True)
            elif command.strip() == "stamps":
                print(json.dumps({"accepted": self.stamps, "moments": self.moments}), flush=True)
                self.stamps, self.moments = {}, []


async def main(backlog):
    server = Server()
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 0, backlog=backlog)
    port = listener.sockets[0].getsockname()[1]
    print(f"http://127.0.0.1:{port}", flush=True)
    await server.commands()
    # Not waiting for the client's kept-alive connections to close.
    listener.close()


if __name__ == "__main__":
    # The calling process may run under a small descriptor limit of its own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2048))
