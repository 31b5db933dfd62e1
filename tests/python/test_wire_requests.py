"""What a provider call puts on the wire from what the caller configured: header names the
transport owns, base URLs that carry a query or fragment, and credentials inside a base URL.

Every case runs against a loopback server on 127.0.0.1 and reads the requests it received.
"""

import asyncio
import base64
import json

import pytest

from korvel_gateway import KorvelProviderError, ProviderRuntime
from conftest import body
from provider_server import json_answer, sse_answer
from raw_server import RawServer
from test_native_families import FAMILIES, collect, recorded_stream, request_text

REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
SENT_BODY = b'{"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false}'
GOOD = body("openai_chat/decode/body_text.response.json").encode()
LIMIT = 20.0  # seconds: any case that needs longer is a hang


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


@pytest.mark.parametrize("where", ["headers_json", "wire_headers_json"])
@pytest.mark.parametrize("name, value", FRAMING, ids=[name for name, _ in FRAMING])
def test_framing_headers_of_the_caller_are_dropped(server, name, value, where):
    # Two calls on one handle share its kept-alive connection: a caller's framing header must neither
    # change how the first request is framed nor leave bytes that the server reads as the start of
    # the second (which then fails with the server's 400).
    caller = json.dumps({name: value, "x-team": "blue"})
    server.answer(json_answer(GOOD.decode()))
    handle = ProviderRuntime().openai_compat(
        "wire", server.url, "k", max_retries=0, headers_json=caller if where == "headers_json" else None)

    async def main():
        first = await handle.complete_json(REQUEST, caller if where == "wire_headers_json" else None)
        second = await handle.complete_json(REQUEST)
        return [json.loads(text)["finish_reason"] for text in (first, second)]

    assert asyncio.run(asyncio.wait_for(main(), LIMIT)) == ["stop", "stop"]
    assert [r.body for r in server.requests] == [SENT_BODY, SENT_BODY]
    for request in server.requests:
        assert request.path == "/chat/completions"
        assert {n: v for n, v in request.headers.items() if n in FRAMING_NAMES} == {
            "content-length": str(len(SENT_BODY))}
    assert server.requests[0].headers["x-team"] == "blue"


# ---------------------------------------------------------------------------
# Base URLs with a query or a fragment


CHAT_STREAM = "openai_chat/stream/text_gpt4o.sse"

# family, path and query after the server's address in base_url, paths received (buffered, streamed)
URL_CASES = [
    ("openai_compat", "/v1?api-version=2024-10-21", ("/v1/chat/completions?api-version=2024-10-21",) * 2),
    ("openai_compat", "/v1/?api-version=1#part", ("/v1/chat/completions?api-version=1",) * 2),
    ("openai_compat", "/v1#x", ("/v1/chat/completions",) * 2),
    ("openai_compat", "/v1#x?y=1", ("/v1/chat/completions",) * 2),
    ("openai_responses", "/openai/v1//?api-version=preview&b=2", ("/openai/v1/responses?api-version=preview&b=2",) * 2),
    ("anthropic", "/proxy?route=a", ("/proxy/v1/messages?route=a",) * 2),
    ("cohere", "?tenant=t", ("/v2/chat?tenant=t",) * 2),
    ("ollama", "/o/#top", ("/o/api/chat",) * 2),
    ("gemini", "/v1beta?tenant=t",
     ("/v1beta/models/gemini-3-pro:generateContent?tenant=t",
      "/v1beta/models/gemini-3-pro:streamGenerateContent?tenant=t&alt=sse")),
    ("gemini", "/v1beta#f",
     ("/v1beta/models/gemini-3-pro:generateContent", "/v1beta/models/gemini-3-pro:streamGenerateContent?alt=sse")),
]


def family_handle(family, base_url, api_key="k", **options):
    """A handle of the family on `base_url`, and a request it accepts."""
    runtime = ProviderRuntime()
    if family == "openai_compat":
        return runtime.openai_compat("wire", base_url, api_key, **options), REQUEST
    if family == "openai_responses":
        return runtime.openai_responses("wire", base_url, api_key, **options), REQUEST
    return runtime.provider(family, "factory-model", api_key, base_url=base_url, **options), request_text(family)


def url_case_answers(family):
    if family == "openai_compat":
        return json_answer(GOOD.decode()), sse_answer(CHAT_STREAM)
    if family == "openai_responses":
        return (json_answer(body("openai_responses/decode/doc_body_text.response.json")),
                recorded_stream("openai_responses/stream/tool_calls.sse"))
    spec = FAMILIES[family]
    return json_answer(body(spec.answer)), recorded_stream(spec.stream)


@pytest.mark.parametrize("family, suffix, paths", URL_CASES)
def test_base_url_query_and_fragment(server, family, suffix, paths):
    server.answer(*url_case_answers(family))
    handle, request = family_handle(family, server.url + suffix)

    async def main():
        await handle.complete_json(request)
        return await collect(handle.stream_json(request))

    events, error = asyncio.run(asyncio.wait_for(main(), LIMIT))
    assert [r.path for r in server.requests] == list(paths)
    assert error is None and events


# ---------------------------------------------------------------------------
# Credentials inside a base URL


def basic(userinfo):
    return "Basic " + base64.b64encode(userinfo.encode()).decode()


GEMINI_PATHS = ("/models/gemini-3-pro:generateContent", "/models/gemini-3-pro:streamGenerateContent?alt=sse")

# family, factory options, userinfo in base_url, paths appended (buffered, streamed),
# the authorization the server receives
USERINFO_CASES = [
    ("anthropic", dict(), "user:pw", ("/v1/messages",) * 2, basic("user:pw")),
    ("gemini", dict(), "user:s%40cret", GEMINI_PATHS, basic("user:s@cret")),
    ("ollama", dict(api_key=""), "admin:pw", ("/api/chat",) * 2, basic("admin:pw")),
    ("ollama", dict(api_key=""), "admin", ("/api/chat",) * 2, basic("admin:")),
    ("ollama", dict(), "admin:pw", ("/api/chat",) * 2, "Bearer k"),
    ("anthropic", dict(auth_scheme="bearer"), "user:pw", ("/v1/messages",) * 2, "Bearer k"),
    ("gemini", dict(auth_scheme="bearer"), "user:pw", GEMINI_PATHS, "Bearer k"),
    ("cohere", dict(), "user:pw", ("/v2/chat",) * 2, "Bearer k"),
    ("openai_compat", dict(), "user:pw", ("/chat/completions",) * 2, "Bearer k"),
]


def head_fields(head):
    """The (lower-case name, value) pairs of a raw request head."""
    pairs = {}
    for field in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = field.partition(":")
        pairs[name.strip().lower()] = value.strip()
    return pairs


def hang_up_after_the_request(heads):
    def behaviour(conn):
        if conn.read_request():
            heads.append(conn.request_head)
        conn.sock.close()
    return behaviour


@pytest.mark.parametrize("family, options, userinfo, paths, authorization", USERINFO_CASES)
def test_userinfo_is_sent_but_never_shown(family, options, userinfo, paths, authorization):
    heads = []
    with RawServer() as server:
        server.behave(hang_up_after_the_request(heads))
        base_url = server.url.replace("http://", f"http://{userinfo}@", 1)
        handle, request = family_handle(family, base_url, max_retries=0, **options)

        async def main():
            with pytest.raises(KorvelProviderError) as caught:
                await handle.complete_json(request)
            events, error = await collect(handle.stream_json(request))
            return [json.loads(caught.value.args[0]), error], events

        errors, events = asyncio.run(asyncio.wait_for(main(), LIMIT))
    assert events == []
    assert [e["message"] for e in errors] == [
        f"transport error: error sending request for url ({server.url}{path})" for path in paths]
    assert len(heads) == 2
    for head in heads:
        assert head_fields(head)["authorization"] == authorization
