"""A forking keep-alive HTTP/1.1 server speaking just enough Chat Completions for the benchmarks.

start_server(processes, answer) listens on 127.0.0.1 and forks `processes`
asyncio servers on the one socket; `answer(body)` picks the bytes of the whole
HTTP answer to one request body. Children are the caller's to kill.
"""

import asyncio
import json
import os
import random
import socket


def sse_stream(events, total_tokens=False):
    """A Chat Completions stream of `events` payloads (text deltas, a finish, then usage) and [DONE]."""
    base = {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": "gpt-4o"}
    out = [{**base, "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]}]
    out += [{**base, "choices": [{"index": 0, "delta": {"content": f"tok{i} "}}]} for i in range(events - 3)]
    out.append({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    usage = {"prompt_tokens": 5, "completion_tokens": events - 3}
    if total_tokens:
        usage["total_tokens"] = events + 2
    out.append({**base, "choices": [], "usage": usage})
    return b"".join(b"data: " + json.dumps(p).encode() + b"\n\n" for p in out) + b"data: [DONE]\n\n"


def response(status, body, kind):
    """A whole HTTP/1.1 answer with a content-length."""
    return (b"HTTP/1.1 %d X\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n" % (status, kind, len(body))) + body


def wants_stream(body):
    return b'"stream":true' in body or b'"stream": true' in body


def _protocol(answer):
    class Http(asyncio.Protocol):
        def connection_made(self, transport):
            transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.transport = transport
            self.buffer = b""

        def data_received(self, data):
            self.buffer += data
            while True:
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                head = self.buffer[:end].lower()
                length = 0
                at = head.find(b"content-length:")
                if at >= 0:
                    stop = head.find(b"\r\n", at)
                    length = int(head[at + 15: stop if stop > 0 else None])
                if len(self.buffer) < end + 4 + length:
                    return
                body = self.buffer[end + 4: end + 4 + length]
                self.buffer = self.buffer[end + 4 + length:]
                self.transport.write(answer(body))

    return Http


def start_server(processes, answer):
    """Starts the children; returns the base URL and their process ids."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    protocol = _protocol(answer)
    children = []
    for _ in range(processes):
        pid = os.fork()
        if pid == 0:
            random.seed(os.getpid())

            async def main():
                server = await asyncio.get_running_loop().create_server(protocol, sock=listener, backlog=4096)
                await server.serve_forever()
            asyncio.run(main())
            os._exit(0)
        children.append(pid)
    url = f"http://127.0.0.1:{listener.getsockname()[1]}"
    listener.close()
    return url, children
