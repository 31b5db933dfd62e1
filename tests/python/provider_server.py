"""A loopback HTTP/1.1 server that answers provider calls from a script.

Each test starts one (``with ProviderServer() as server``), queues answers
(``server.answer(...)``) and reads the requests it saw (``server.requests``).
Answers are served in order; the last one repeats. Streamed answers go out
with chunked transfer encoding, one chunk per item, each flushed at once.
"""

import dataclasses
import http.server
import json
import pathlib
import select
import socket
import threading
import time

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"


@dataclasses.dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: dict = dataclasses.field(default_factory=dict)
    chunks: list = None          # streamed: a list of bytes, one chunk each
    chunk_delay: float = 0.0     # seconds between chunks
    hold: bool = False           # wait until the client goes away (or release())
    delay: float = 0.0           # seconds before answering
    stall: bool = False          # streamed: after the chunks, hold instead of ending the body


@dataclasses.dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body)


def json_answer(document, status=200, **kwargs):
    text = document if isinstance(document, str) else json.dumps(document)
    return Answer(status=status, body=text.encode(), headers={"content-type": "application/json"}, **kwargs)


def sse_answer(name, chunk_delay=0.0):
    """A recorded SSE stream of tests/fixtures/, one event (blank-line block) per chunk."""
    text = (FIXTURES / name).read_text(encoding="utf-8")
    blocks = [block + "\n\n" for block in text.split("\n\n") if block.strip()]
    return Answer(chunks=[b.encode() for b in blocks], headers={"content-type": "text/event-stream"},
                  chunk_delay=chunk_delay)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length)
        server = self.server.owner
        request = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
        answer = server._next(request)
        if answer.delay:
            time.sleep(answer.delay)
        if answer.hold:
            self._hold(server)
            return
        try:
            if answer.chunks is None:
                head = f"HTTP/1.1 {answer.status} X\r\ncontent-length: {len(answer.body)}\r\n"
                head += "".join(f"{k}: {v}\r\n" for k, v in answer.headers.items())
                self.wfile.write(head.encode() + b"\r\n" + answer.body)
                self.wfile.flush()
                return
            head = f"HTTP/1.1 {answer.status} X\r\ntransfer-encoding: chunked\r\n"
            head += "".join(f"{k}: {v}\r\n" for k, v in answer.headers.items())
            self.wfile.write(head.encode() + b"\r\n")
            self.wfile.flush()
            for chunk in answer.chunks:
                if answer.chunk_delay:
                    time.sleep(answer.chunk_delay)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
            if answer.stall:
                self._hold(server)
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            server.aborted.set()
            self.close_connection = True

    def _hold(self, server):
        # Waits for the client to close the connection (or for release()).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not server.released.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.02)
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        server.aborted.set()
                        break
                except OSError:
                    server.aborted.set()
                    break
        self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    request_queue_size = 512  # many concurrent connections: no SYN drops and retransmits
    daemon_threads = True


class ProviderServer:
    def __init__(self):
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self._lock = threading.Lock()
        self._answers = []
        self.requests = []
        self.aborted = threading.Event()    # a client went away mid-answer
        self.released = threading.Event()   # ends every held answer
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def answer(self, *answers):
        with self._lock:
            self._answers.extend(answers)
        return self

    def replace_answers(self, *answers):
        with self._lock:
            self._answers = list(answers)
        return self

    def _next(self, request):
        with self._lock:
            self.requests.append(request)
            if len(self._answers) > 1:
                return self._answers.pop(0)
            return self._answers[0] if self._answers else Answer(status=500, body=b"no answer queued")

    def __enter__(self):
        threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self._httpd.shutdown()
        self._httpd.server_close()
