"""A loopback HTTP/1.1 server that tells whether clients have closed their connections, run as its own process.

``python churn_server.py keep`` (or ``close``) listens on 127.0.0.1, prints
its URL on a line of its own and answers every request with a short Chat
Completions JSON body. With ``keep`` the connection stays open for the next
request; with ``close`` the answer says ``connection: close`` and the server
shuts its sending side after it. Either way a connection counts as open
until the server reads the end of the client's stream: a socket closes only
with its last descriptor, so a copy held by another process (a forked
child) keeps the connection open after the client closed its own.

Commands on stdin, one a line, each answered on stdout: "open" answers
with the number of connections open. The server ends at the end of its
stdin.
"""

import asyncio
import json
import resource
import socket
import sys


def answer(close):
    document = {
        "id": "c1", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 1},
    }
    body = json.dumps(document).encode()
    head = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n" % len(body)
    return head + (b"connection: close\r\n" if close else b"") + b"\r\n" + body


class Server:
    def __init__(self, close):
        self.close = close
        self.answer = answer(close)
        self.open = 0

    async def serve(self, reader, writer):
        self.open += 1
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                await reader.readexactly(length)
                writer.write(self.answer)
                await writer.drain()
                if self.close:
                    writer.write_eof()
                    while await reader.read(65536):
                        pass
                    break
        except (asyncio.IncompleteReadError, asyncio.CancelledError, ConnectionError):
            pass
        finally:
            self.open -= 1
            writer.close()

    async def commands(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            if line.strip() == "open":
                print(self.open, flush=True)


async def main(close):
    server = Server(close)
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 0, backlog=1024)
    port = listener.sockets[0].getsockname()[1]
    print(f"http://127.0.0.1:{port}", flush=True)
    await server.commands()
    listener.close()


if __name__ == "__main__":
    # The calling process may run under a small descriptor limit of its own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(sys.argv[1] == "close"))
