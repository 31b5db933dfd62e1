"""A loopback TCP server whose answers are written byte by byte by the test.

Where provider_server.ProviderServer speaks well-formed HTTP/1.1, this one
lets a test misbehave: reset a connection mid-body, never end the headers,
stall, break the chunked framing, or accept and never read. Each accepted
connection is handed to the next queued behaviour (the last one repeats),
a callable ``behaviour(conn)`` running on its own thread; ``conn`` offers
small helpers to read the request and write raw bytes. The server keeps
count of connections the client closed, so a test can check that nothing
is left open.
"""

import select
import socket
import struct
import threading
import time


class Connection:
    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.request_head = b""
        self.request_body = b""

    def read_request(self):
        """Reads one request (head and content-length body); False when the client went away."""
        data = b""
        while b"\r\n\r\n" not in data:
            part = self.sock.recv(65536)
            if not part:
                return False
            data += part
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            part = self.sock.recv(65536)
            if not part:
                return False
            rest += part
        self.request_head, self.request_body = head, rest[:length]
        with self.server.lock:
            self.server.requests += 1
        return True

    def send(self, data):
        self.sock.sendall(data)

    def reset(self):
        """Closes with an RST instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def wait_client_close(self, limit=30.0):
        """Holds the connection open, reading nothing, until the client closes it; True when it did."""
        return self.wait_next(limit, peek=False) == "closed"

    def wait_hangup(self, limit=30.0):
        """Waits, reading nothing, until the client hangs up; then closes. True when it did."""
        poller = select.poll()
        poller.register(self.sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and not self.server.stopping.is_set():
            if poller.poll(50):
                self.sock.close()
                with self.server.lock:
                    self.server.client_closed += 1
                return True
        return False

    def wait_next(self, limit=30.0, peek=True):
        """Waits for the client: "closed", "request" (bytes arrived, left unread when peeking) or "timeout"."""
        self.sock.settimeout(0.05)
        deadline = time.monotonic() + limit
        try:
            while time.monotonic() < deadline and not self.server.stopping.is_set():
                try:
                    data = self.sock.recv(65536, socket.MSG_PEEK if peek else 0)
                except socket.timeout:
                    continue
                if not data:
                    return "closed"
                if peek:
                    return "request"
            return "timeout"
        except OSError:
            return "closed"
        finally:
            self.sock.settimeout(None)


def respond(status, body, headers=None):
    """A behaviour that answers every request on the connection with one whole response."""
    head = f"HTTP/1.1 {status} X\r\ncontent-length: {len(body)}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
    raw = head.encode() + b"\r\n" + body

    def behaviour(conn):
        while conn.read_request():
            conn.send(raw)
    return behaviour


class RawServer:
    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(256)
        self._listener.settimeout(0.05)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._behaviours = []
        self.accepted = 0
        self.requests = 0
        self.client_closed = 0      # connections whose client closed its end
        self._open = 0

    def behave(self, *behaviours):
        with self.lock:
            self._behaviours = list(behaviours)
        return self

    def open_connections(self):
        with self.lock:
            return self._open

    def wait_all_closed(self, limit=10.0, at_most=0):
        """True once no more than `at_most` accepted connections are still open."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.open_connections() <= at_most:
                return True
            time.sleep(0.01)
        return False

    def _next(self):
        with self.lock:
            if len(self._behaviours) > 1:
                return self._behaviours.pop(0)
            return self._behaviours[0]

    def _serve(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.accepted += 1
                self._open += 1
            threading.Thread(target=self._run, args=(sock, self._next()), daemon=True).start()

    def _run(self, sock, behaviour):
        conn = Connection(sock, self)
        try:
            while True:
                behaviour(conn)
                if sock.fileno() == -1:
                    break
                # The behaviour is done with the connection: a client that keeps it alive
                # gets the next behaviour for its next request.
                state = conn.wait_next()
                if state == "request":
                    behaviour = self._next()
                    continue
                if state == "closed":
                    with self.lock:
                        self.client_closed += 1
                break
        except OSError:
            with self.lock:
                self.client_closed += 1
        finally:
            try:
                sock.close()
            except OSError:
                pass
            with self.lock:
                self._open -= 1

    def __enter__(self):
        threading.Thread(target=self._serve, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self._listener.close()
