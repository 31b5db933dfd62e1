"""Hostile upstreams: each misbehaviour gives its exact error, nothing hangs, and the provider recovers.

Every case runs against a raw loopback server (raw_server.RawServer), on a
fresh provider handle, under a hard time limit; afterwards the server must
have seen every connection closed and the next call on the same handle
must succeed.
"""

import asyncio
import json
import time

import pytest

from korvel_gateway import KorvelProviderError, ProviderRuntime
from conftest import body, sse_event as sse
from raw_server import RawServer, respond

REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
GOOD = body("openai_chat/decode/body_text.response.json").encode()
LIMIT = 20.0  # seconds: any case that needs longer is a hang


BASE = {"id": "c1", "object": "chat.completion.chunk", "model": "m"}
START = sse({**BASE, "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]})
DELTA = sse({**BASE, "choices": [{"index": 0, "delta": {"content": "ok"}}]})
STOP = sse({**BASE, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
USAGE = sse({**BASE, "choices": [], "usage": {"prompt_tokens": 3, "completion_tokens": 1}})


def chunked(*parts):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts)


SSE_HEAD = b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
JSON_HEAD = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % len(GOOD)


# ---------------------------------------------------------------------------
# Behaviours: each takes the connection and misbehaves on it.


def reset_mid_body(conn):
    conn.read_request()
    conn.send(JSON_HEAD + GOOD[:40])
    conn.reset()


def reset_mid_stream(conn):
    conn.read_request()
    conn.send(SSE_HEAD + chunked(START, DELTA))
    conn.reset()


def headers_never_end(conn):
    conn.read_request()
    conn.send(b"HTTP/1.1 200 OK\r\n")
    for i in range(200000):
        conn.send(b"x-filler-%d: %s\r\n" % (i, b"y" * 100))


def stall_after_headers(conn):
    conn.read_request()
    conn.send(JSON_HEAD)


def stall_after_stream_headers(conn):
    conn.read_request()
    conn.send(SSE_HEAD)


def bad_chunk_size(conn):
    conn.read_request()
    conn.send(SSE_HEAD + chunked(START) + b"zz\r\nhello\r\n0\r\n\r\n")


def bad_chunk_trailer(conn):
    # A chunk whose data is longer than its size says.
    conn.read_request()
    conn.send(SSE_HEAD + b"2\r\nhello world\r\n0\r\n\r\n")


def never_reads(conn):
    conn.wait_hangup()  # accepts and never reads a byte, until the client leaves


def garbage_stream(conn):
    conn.read_request()
    conn.send(SSE_HEAD + chunked(
        START,
        b"\x00\x01\x02\xff\xfe binary\n\n",
        b"data: \xff\xfe\xfd{\"choices\":[]}\n\n",
        b"data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"cut\n\n",
        DELTA, b"\xc3\x28\r\n\n", b"data: {not json}\n\n",
        STOP, USAGE, b"data: [DONE]\n\n") + b"0\r\n\r\n")


def truncated_last_event(conn):
    conn.read_request()
    conn.send(SSE_HEAD + chunked(START, DELTA, b'data: {"id":"c1","choices":[{"index":0,"delta":{"con') + b"0\r\n\r\n")


def status(code, headers=None):
    # Closed after each answer, so that no pooled connection carries this behaviour into the next case.
    return respond(code, b'{"error":{"message":"slow down"}}', {**(headers or {}), "connection": "close"})


def error_doc(code, message, http_status=None, retryable=True):
    doc = {"code": code, "message": message, "retryable": retryable}
    if http_status is not None:
        doc["http_status"] = http_status
    doc["provider"] = "hostile"
    return doc


BODY_ERROR = error_doc("transport_error", "transport error: request or response body error")

# (id, behaviours, provider options, "complete" or "stream", concurrent calls,
#  expected error document or None, expected stream event kinds or None, requests the server sees)
CASES = [
    ("reset mid-body", [reset_mid_body], {}, "complete", 1, BODY_ERROR, None, 1),
    ("reset mid-stream", [reset_mid_stream], {}, "stream", 1, BODY_ERROR,
     ["response_start", "usage", "text_delta", "text_delta"], 1),
    ("headers never end", [headers_never_end], {}, "complete", 1,
     "send", None, 1),
    ("stall after headers", [stall_after_headers], dict(timeout_secs=0.25), "complete", 1,
     error_doc("timeout", "timed out after 0.25s", 504), None, 1),
    ("stall after stream headers", [stall_after_stream_headers], dict(stream_idle_timeout_secs=0), "stream", 1,
     error_doc("timeout", "timed out after 0.001s", 504), [], 1),
    ("invalid chunk size", [bad_chunk_size], {}, "stream", 1, BODY_ERROR, ["response_start", "usage", "text_delta"], 1),
    # The bytes before the broken framing count as the first chunk: the observation they set comes out
    # as a usage event (completeness "unavailable") before the error.
    ("chunk longer than its size", [bad_chunk_trailer], {}, "stream", 1, BODY_ERROR, ["usage"], 1),
    ("429 storm without retry-after", [status(429)], dict(max_retries=2), "complete", 4,
     error_doc("rate_limited", "rate limited (429)", 429), None, 12),
    ("429 storm with retry-after", [status(429, {"retry-after": "3600"})], dict(max_retries=2), "complete", 4,
     error_doc("rate_limited", "rate limited (429)", 429), None, 12),
    ("429 storm on streams", [status(429, {"retry-after": "1"})], dict(max_retries=1), "stream", 4,
     error_doc("rate_limited", "rate limited (429)", 429), [], 8),
    ("accepts and never reads", [never_reads], dict(timeout_secs=0.3), "complete", 1,
     error_doc("timeout", "timed out after 0.3s", 504), None, 0),
    ("garbage, invalid UTF-8 and truncated JSON in SSE", [garbage_stream], {}, "stream", 1, None,
     ["response_start", "usage", "text_delta", "text_delta", "finish", "usage"], 1),
    ("truncated JSON at the end of the stream", [truncated_last_event], {}, "stream", 1, None,
     ["response_start", "usage", "text_delta", "text_delta"], 1),
]


def client_sockets(url):
    """Sockets to `url` that a process still owns (orphans the kernel keeps for a FIN have inode 0)."""
    port = "%04X" % int(url.rsplit(":", 1)[1])
    with open("/proc/net/tcp") as table:
        rows = [row.split() for row in table.readlines()[1:]]
    return sum(1 for row in rows if row[2].endswith(":" + port) and row[9] != "0")


def client_sockets_closed(url, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if client_sockets(url) == 0:
            return True
        time.sleep(0.01)
    return False


async def one_call(provider, mode, request):
    """Runs one call; returns (event kinds or None, error document or None)."""
    if mode == "complete":
        try:
            await provider.complete_json(request)
            return None, None
        except KorvelProviderError as caught:
            assert len(caught.args) == 1
            return None, json.loads(caught.args[0])
    kinds = []
    try:
        async for event in provider.stream_json(request):
            kinds.append(json.loads(event)["event"])
    except KorvelProviderError as caught:
        return kinds, json.loads(caught.args[0])
    return kinds, None


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hostile_upstream(case):
    _, behaviours, options, mode, calls, expected_error, expected_kinds, requests = case
    request = REQUEST
    if behaviours[0] is never_reads:
        # Bigger than every socket buffer on the way, so the send itself blocks.
        request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "x" * (32 << 20)}]})
    with RawServer() as server:
        server.behave(*behaviours)
        provider = ProviderRuntime().openai_compat("hostile", server.url, "k", **options)

        async def main():
            outcomes = await asyncio.wait_for(
                asyncio.gather(*(one_call(provider, mode, request) for _ in range(calls))), LIMIT)
            # A failed exchange leaves no connection behind; a stream that ended cleanly may stay pooled.
            # A peer that never reads cannot see the close (the FIN waits behind the unread request):
            # there the client's side of the socket table shows it.
            at_most = calls if expected_error is None else 0
            if behaviours[0] is never_reads:
                left_open = not await asyncio.to_thread(client_sockets_closed, server.url)
            else:
                left_open = not await asyncio.to_thread(server.wait_all_closed, 10.0, at_most)
            server.behave(respond(200, GOOD, {"content-type": "application/json"}))
            after = json.loads(await asyncio.wait_for(provider.complete_json(REQUEST), LIMIT))
            return outcomes, left_open, after

        outcomes, left_open, after = asyncio.run(main())
        if expected_error == "send":
            expected_error = error_doc("transport_error",
                                       f"transport error: error sending request for url ({server.url}/chat/completions)")
        for kinds, error in outcomes:
            assert error == expected_error
            assert kinds == expected_kinds
        assert after["finish_reason"] == "stop"
        assert not left_open
        assert server.requests == requests + 1


def test_malformed_ndjson_lines_are_skipped():
    # Ollama streams one JSON document per line: binary garbage, a lone CR joining two documents
    # into one line and a truncated last line are skipped; the rest decodes, usage included. Invalid
    # UTF-8 in a string reads as U+FFFD.
    lines = [
        b'{"model":"m","created_at":"t0","message":{"role":"assistant","content":"hi"},"done":false}\n',
        b"\x00\x01\xff\xfe garbage\n",
        b'{"message":{"content":"\xff\xfe"}}\n',
        b'{"message":{"content":"a"}}\r{"message":{"content":"b"}}\n',
        b'{"message":{"content":"ok"},"done":true,"done_reason":"stop","prompt_eval_count":5,"eval_count":7}\n',
        b'{"message":{"content":"tr',
    ]

    def behaviour(conn):
        conn.read_request()
        conn.send(b"HTTP/1.1 200 OK\r\ncontent-type: application/x-ndjson\r\ntransfer-encoding: chunked\r\n\r\n"
                  + chunked(*lines) + b"0\r\n\r\n")

    with RawServer() as server:
        server.behave(behaviour)
        provider = ProviderRuntime().provider("ollama", "m", "", base_url=server.url)

        async def main():
            return [json.loads(e) async for e in provider.stream_json(REQUEST)]

        events = asyncio.run(asyncio.wait_for(main(), LIMIT))
    assert [e["event"] for e in events] == ["response_start", "usage", "text_delta", "text_delta", "text_delta",
                                            "finish", "usage"]
    assert [e["delta"] for e in events if e["event"] == "text_delta"] == ["hi", "\ufffd\ufffd", "ok"]
    usage = events[-1]["usage"]
    assert (usage["tokens_in"], usage["tokens_out"], usage["completeness"]) == (5, 7, "final")
    assert events[1]["usage"]["completeness"] == "unavailable"
