"""What a provider call puts on the wire from what the caller configured: header names the
transport owns.

Every case runs against a loopback server on 127.0.0.1 and reads the requests it received.
"""

import asyncio
import json

import pytest

from korvel_gateway import ProviderRuntime
from conftest import body
from raw_server import RawServer

REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
SENT_BODY = b'{"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false}'
GOOD = body("openai_chat/body_text.json").encode()
LIMIT = 20.0  # seconds: any case that needs longer is a hang


def head_fields(head):
    """The request line and the (lower-case name, value) pairs of a raw request head."""
    line, *fields = head.decode("latin-1").split("\r\n")
    pairs = []
    for field in fields:
        name, _, value = field.partition(":")
        pairs.append((name.strip().lower(), value.strip()))
    return line, pairs


# ---------------------------------------------------------------------------
# Framing and hop-by-hop header names


FRAMING = [
    ("Content-Length", "3"),
    ("TRANSFER-ENCODING", "chunked"),
    ("connection", "close"),
    ("Keep-Alive", "timeout=5"),
    ("Proxy-Connection", "keep-alive"),
    ("TE", "trailers"),
    ("Trailer", "x-digest"),
    ("UpGrade", "websocket"),
]
FRAMING_NAMES = {name.lower() for name, _ in FRAMING}


def serve_chat_requests(seen):
    """Answers each request on the connection by its request line alone, as a server that does not
    look at the body: a POST to /chat/completions gets the recorded answer, anything else (bytes left
    over from a previous body) a 501."""
    ok = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(GOOD), GOOD)
    refused = b"HTTP/1.1 501 X\r\ncontent-length: 0\r\n\r\n"

    def behaviour(conn):
        while conn.read_request():
            seen.append((conn.request_head, conn.request_body))
            line, _ = head_fields(conn.request_head)
            conn.send(ok if line == "POST /chat/completions HTTP/1.1" else refused)
    return behaviour


@pytest.mark.parametrize("where", ["headers_json", "wire_headers_json"])
@pytest.mark.parametrize("name, value", FRAMING, ids=[name for name, _ in FRAMING])
def test_framing_headers_of_the_caller_are_dropped(name, value, where):
    # Two calls on one handle share its kept-alive connection: a caller's framing header must neither
    # change how the first request is framed nor leave bytes that the server reads as the second.
    caller = json.dumps({name: value, "x-team": "blue"})
    seen = []
    with RawServer() as server:
        server.behave(serve_chat_requests(seen))
        handle = ProviderRuntime().openai_compat(
            "wire", server.url, "k", max_retries=0, headers_json=caller if where == "headers_json" else None)

        async def main():
            first = await handle.complete_json(REQUEST, caller if where == "wire_headers_json" else None)
            second = await handle.complete_json(REQUEST)
            return [json.loads(text)["finish_reason"] for text in (first, second)]

        finishes = asyncio.run(asyncio.wait_for(main(), LIMIT))
    assert finishes == ["stop", "stop"]
    assert len(seen) == 2
    for head, sent in seen:
        assert sent == SENT_BODY
        line, fields = head_fields(head)
        assert line == "POST /chat/completions HTTP/1.1"
        assert [(n, v) for n, v in fields if n in FRAMING_NAMES] == [("content-length", str(len(SENT_BODY)))]
    assert ("x-team", "blue") in head_fields(seen[0][0])[1]
