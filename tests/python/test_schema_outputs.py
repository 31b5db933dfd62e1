"""What the system writes, validated against the documents it publishes.

Provider descriptors and model lists of every catalogue entry; buffered
responses and streamed events of every endpoint family, replayed from
recorded bodies by a loopback server; and the KorvelProviderError document
of every failure kind a call can end in. Validation is draft-07 with a
format checker that also holds the unsigned integer formats to their ranges.
"""

import asyncio
import functools
import json
import socket
import threading

import jsonschema
import pytest

from korvel_gateway import (KorvelProviderError, ProviderRuntime, chat_contract_schema_json,
                            provider_descriptor_json, provider_models_json, provider_spec)
from conftest import FIXTURES, body as recorded, framed_payloads
from provider_server import Answer, ProviderServer, json_answer

FORMATS = jsonschema.FormatChecker()


def _unsigned(bits):
    def check(value):
        return not isinstance(value, int) or isinstance(value, bool) or 0 <= value < 2**bits
    return check


for _bits in (16, 32, 64):
    FORMATS.checks(f"uint{_bits}")(_unsigned(_bits))


@functools.cache
def document(name):
    return json.loads(chat_contract_schema_json(name))


def closed(schema):
    """The schema with "additionalProperties": false on every object that lists
    its properties and says nothing of others: the writers must not write a
    key that the documents do not name."""
    if isinstance(schema, list):
        return [closed(item) for item in schema]
    if not isinstance(schema, dict):
        return schema
    out = {key: (value if key in ("enum", "const", "default") else closed(value)) for key, value in schema.items()}
    if "properties" in schema and "additionalProperties" not in schema:
        out["additionalProperties"] = False
    return out


@functools.cache
def validator(name, definition=None, strict=False):
    """The validator of a document, or of one of its definitions."""
    schema = document(name)
    if definition is not None:
        schema = {"$ref": "#/definitions/" + definition, "definitions": schema["definitions"]}
    return jsonschema.Draft7Validator(closed(schema) if strict else schema, format_checker=FORMATS)


def assert_valid(name, instance, definition=None):
    """Valid against the document as published, and with no undocumented key."""
    for strict in (False, True):
        errors = sorted(validator(name, definition, strict).iter_errors(instance), key=str)
        assert not errors, f"{instance}\n" + "\n".join(f"{list(e.absolute_path)}: {e.message}" for e in errors)


# --- catalogue ---------------------------------------------------------------

PRESETS = ["openai", "moonshot", "together", "groq", "cerebras", "fireworks", "openrouter", "xai", "mistral",
           "deepseek", "zai", "qwen", "dunmere"]
NATIVES = {"anthropic": ["claude"], "gemini": ["google"], "cohere": [], "ollama": []}


def catalogue_names():
    names = []
    for slug in PRESETS:
        names += [slug] + provider_spec(slug)["aliases"]
    for slug, aliases in NATIVES.items():
        names += [slug] + aliases
    return names


class TestCatalogueOutputs:
    def test_the_catalogue_names_every_preset_once(self):
        assert len(PRESETS) == 13
        assert [provider_spec(slug)["slug"] for slug in PRESETS] == PRESETS

    @pytest.mark.parametrize("name", catalogue_names())
    def test_provider_descriptor(self, name):
        descriptor = json.loads(provider_descriptor_json(name))
        assert_valid("provider-descriptor.v1", descriptor)
        models = json.loads(provider_models_json(name))
        for model in models:
            assert_valid("provider-descriptor.v1", model, "ModelDescriptorV1")
        assert descriptor.get("models", []) == models

    def test_closed_documents_reject_undocumented_keys(self):
        descriptor = json.loads(provider_descriptor_json("openai"))
        for change in ({"extra": 1}, {"capabilities": {**descriptor["capabilities"], "extra": True}},
                       {"models": [{**descriptor["models"][0], "extra": None}]}):
            assert validator("provider-descriptor.v1").is_valid({**descriptor, **change})
            assert not validator("provider-descriptor.v1", strict=True).is_valid({**descriptor, **change})
        event = {"event": "tool_call_end", "index": 2**32}
        assert not validator("chat-stream-event.v1").is_valid(event)
        assert validator("chat-stream-event.v1").is_valid({**event, "index": 2**32 - 1})

    def test_model_rows_are_seen(self):
        rows = [row for name in PRESETS + list(NATIVES) for row in json.loads(provider_models_json(name))]
        assert len(rows) >= 20
        assert {"aliases", "endpoint_url", "extensions", "default_temperature", "max_output_tokens"} <= {
            key for row in rows for key in row}


# --- families and calls ----------------------------------------------------------

REQUEST = {"model": "m", "messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}],
           "max_output_tokens": 64}

FAMILIES = {
    "openai_chat": lambda url, **kw: ProviderRuntime().openai_compat("openai", url, "k", **kw),
    "openai_responses": lambda url, **kw: ProviderRuntime().openai_responses("openai", url, "k", **kw),
    "codex": lambda url, **kw: ProviderRuntime().provider("openai", "m", "k", base_url=url,
                                                          protocol="chatgpt_responses", **kw),
    "anthropic": lambda url, **kw: ProviderRuntime().provider("anthropic", "m", "k", base_url=url, **kw),
    "gemini": lambda url, **kw: ProviderRuntime().provider("gemini", "m", "k", base_url=url, **kw),
    "cohere": lambda url, **kw: ProviderRuntime().provider("cohere", "m", "k", base_url=url, **kw),
    "ollama": lambda url, **kw: ProviderRuntime().provider("ollama", "m", "k", base_url=url, **kw),
}


def files(*patterns):
    found = []
    for pattern in patterns:
        found += sorted(p for p in FIXTURES.glob(pattern) if ".expected." not in p.name)
    return found


def cases(table):
    out = []
    for family, paths in table.items():
        assert paths, family
        out += [pytest.param(family, path, id=f"{family}:{path.relative_to(FIXTURES)}") for path in paths]
    return out


# Bodies a provider answered with; the decode-edge bodies under */decode/ may
# also end the call in a provider error, which then has its own document.
BODIES = {
    "openai_chat": files("openai_chat/decode/*.response.json"),
    "openai_responses": files("openai_responses/decode/*.response.json"),
    "anthropic": files("anthropic/decode/body_*.response.json"),
    "gemini": files("gemini/decode/*.response.json"),
    "cohere": files("cohere/decode/*.response.json"),
    "ollama": files("ollama/decode/body_*.response.json", "ollama/decode/doc_chat_body*.response.json"),
}

SSE_STREAMS = {
    "openai_chat": files("openai_chat/stream/*.sse"),
    "openai_responses": files("openai_responses/stream/*.sse"),
    "anthropic": files("anthropic/stream/*.sse"),
    "gemini": files("gemini/stream/*.sse"),
    "cohere": files("cohere/stream/*.sse"),
    "ollama": files("ollama/stream/*.ndjson"),
}

# Payload-per-line recordings, framed the way each family sends them.
CHUNK_STREAMS = {
    "openai_chat": files("openai_chat/stream/*.chunks.jsonl"),
    "openai_responses": files("openai_responses/stream/*.chunks.jsonl"),
    "anthropic": files("anthropic/stream/*.chunks.jsonl"),
    "gemini": files("gemini/stream/*.chunks.jsonl"),
    "cohere": files("cohere/stream/*.chunks.jsonl"),
}


def framed(family, path):
    lines = [line for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    return framed_payloads(lines, event_lines=family not in ("openai_chat", "gemini"), done=family == "openai_chat")


def recorded_stream(path):
    """The file's bytes unchanged, one line per chunk."""
    content_type = "application/x-ndjson" if path.suffix == ".ndjson" else "text/event-stream"
    return Answer(chunks=path.read_bytes().splitlines(keepends=True), headers={"content-type": content_type})


def outcome(coro):
    """("response", text) or ("error", the KorvelProviderError's JSON text)."""
    async def main():
        return await coro()
    try:
        return "response", asyncio.run(main())
    except KorvelProviderError as caught:
        assert len(caught.args) == 1 and isinstance(caught.args[0], str)
        return "error", caught.args[0]


def complete(provider, request=REQUEST):
    return outcome(lambda: provider.complete_json(json.dumps(request)))


def stream(provider, request=REQUEST):
    """Every event text of the stream, and the error text that ended it (or None)."""
    iterator = provider.stream_json(json.dumps(request))

    async def main():
        events = []
        try:
            async for event in iterator:
                events.append(event)
        except KorvelProviderError as caught:
            assert len(caught.args) == 1
            return events, caught.args[0]
        return events, None

    return asyncio.run(main())


def assert_compact_json(text):
    """One line of JSON text, returned parsed."""
    assert "\n" not in text
    return json.loads(text)


def assert_error_document(text, provider):
    error = assert_compact_json(text)
    assert_valid("provider-error.v1", error)
    assert error["provider"] == provider
    return error


@pytest.fixture
def server():
    with ProviderServer() as s:
        yield s


class TestBufferedResponses:
    @pytest.mark.parametrize("family, path", cases(BODIES))
    def test_response_or_error_validates(self, server, family, path):
        server.answer(json_answer(path.read_text(encoding="utf-8")))
        provider = FAMILIES[family](server.url)
        kind, text = complete(provider)
        if kind == "error":
            assert path.parent.name == "decode", text  # a recorded provider body always decodes
            assert_error_document(text, provider.provider)
            return
        response = assert_compact_json(text)
        assert_valid("chat-response.v1", response)
        assert response["usage"]["duration_source"] in ("boundary", "origin")

    @pytest.mark.parametrize(
        "family, path",
        [("openai_chat", "openai_chat/decode/body_text.response.json"),
         ("openai_responses", "openai_responses/decode/doc_body_text.response.json"),
         ("anthropic", "anthropic/decode/body_tool_use.response.json"),
         ("gemini", "gemini/decode/body_implicit_cache_hit.response.json"),
         ("cohere", "cohere/decode/body_citations.response.json"),
         ("ollama", "ollama/decode/doc_chat_body.response.json")],
    )
    def test_native_response_in_extensions(self, server, family, path):
        server.answer(json_answer(recorded(path)))
        kind, text = complete(FAMILIES[family](server.url), {**REQUEST, "include_native_response": True})
        assert kind == "response", text
        response = assert_compact_json(text)
        assert_valid("chat-response.v1", response)
        assert response["extensions"]

    @pytest.mark.parametrize(
        "body",
        [
            {"id": "c", "model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": "x"},
                                                   "finish_reason": "stop"}],
             "usage": {"prompt_tokens": 2**64 - 1, "completion_tokens": 2**64 - 1,
                       "completion_tokens_details": {"reasoning_tokens": 2**64 - 1}}},
            {"id": "c", "model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": None,
                                                                          "refusal": "no \u0000 \ud83d\ude00"},
                                                   "finish_reason": "content_filter"}]},
            {"id": "c", "model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": "x"},
                                                   "finish_reason": "stop"}],
             "usage": {"prompt_tokens": 2**70, "completion_tokens": 5,
                       "prompt_tokens_details": {"audio_tokens": 2**70, "cached_tokens": 2**64},
                       "completion_tokens_details": {"reasoning_tokens": 2**66, "audio_tokens": 1e3,
                                                     "accepted_prediction_tokens": 2**64,
                                                     "rejected_prediction_tokens": -1}}},
        ],
        ids=["largest counts", "refusal only", "oversized counts"],
    )
    def test_edge_bodies(self, server, body):
        server.answer(Answer(body=json.dumps(body).encode(),
                             headers={"content-type": "application/json", "x-request-id": "req-7"}))
        kind, text = complete(FAMILIES["openai_chat"](server.url))
        assert kind == "response", text
        assert_valid("chat-response.v1", assert_compact_json(text))

    @pytest.mark.parametrize("path", files("openai_responses/stream/*.sse"), ids=lambda p: p.name)
    def test_codex_folds_a_stream_into_a_response(self, server, path):
        server.answer(recorded_stream(path))
        provider = FAMILIES["codex"](server.url)
        kind, text = complete(provider)
        if kind == "error":
            assert_error_document(text, provider.provider)
        else:
            assert_valid("chat-response.v1", assert_compact_json(text))


def framed_stream(family, path):
    return Answer(chunks=framed(family, path), headers={"content-type": "text/event-stream"})


def stream_cases():
    """(family, recording, answer maker); the Codex flavour replays the Responses recordings too."""
    out = []
    for table, make in ((SSE_STREAMS, lambda family: recorded_stream),
                        (CHUNK_STREAMS, lambda family: functools.partial(framed_stream, family))):
        for family, paths in table.items():
            for path in paths:
                for runner in [family] + (["codex"] if family == "openai_responses" else []):
                    out.append(pytest.param(runner, path, make(family), id=f"{runner}:{path.relative_to(FIXTURES)}"))
    return out


class TestStreamEvents:
    @pytest.mark.parametrize("family, path, answer", stream_cases())
    def test_every_event_validates(self, server, family, path, answer):
        server.answer(answer(path))
        provider = FAMILIES[family](server.url)
        events, error = stream(provider)
        assert events or error
        variants = document("chat-stream-event.v1")["oneOf"]
        for text in events:
            event = assert_compact_json(text)
            assert_valid("chat-stream-event.v1", event)
            assert next(iter(event)) == "event"
            assert event["event"] in [v["properties"]["event"]["enum"][0] for v in variants]
        if error is not None:
            assert_error_document(error, provider.provider)
        usages = [json.loads(e)["usage"] for e in events if json.loads(e)["event"] == "usage"]
        for usage in usages:
            assert_valid("usage.v2", usage)


# --- provider errors ----------------------------------------------------------------

def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


AWKWARD_BODY = 'line one\nline "two"\r\n\ttab \u00e9\u4e2d \x01\x1f end \\ ' + "x" * 3000

# (answer, the code of the error document, its http_status or None)
STATUS_ERRORS = {
    "400 recorded chat": (json_answer(recorded("openai_chat/decode/openai_chat_400_unsupported_parameter.error.json"),
                                      400), "upstream_error", 400),
    "400 recorded anthropic": (json_answer(recorded("anthropic/decode/anthropic_400_invalid_request.error.json"), 400),
                               "upstream_error", 400),
    "404 recorded gemini": (json_answer(recorded("gemini/decode/gemini_404_unknown_model.error.json"), 404),
                            "upstream_error", 404),
    "429 recorded gemini": (json_answer(recorded("gemini/decode/gemini_429_retry_info.error.json"), 429),
                            "rate_limited", 429),
    "529 recorded anthropic": (Answer(status=529,
                                      body=recorded("anthropic/decode/anthropic_529_overloaded.error.json").encode(),
                                      headers={"request-id": "req_01RCc7MbLyQNtGKzBTv8VCep"}), "upstream_error", 529),
    "401": (Answer(status=401, body=b'{"error":"bad key"}', headers={"x-request-id": "r1"}),
            "authentication_error", 401),
    "403 plain": (Answer(status=403, body=b"forbidden"), "authentication_error", 401),
    "403 policy": (Answer(status=403, body=b'{"error":{"code":"policy_blocked","message":"no"}}',
                          headers={"x-request-id": "r2"}), "upstream_error", 403),
    "429": (Answer(status=429, body=b""), "rate_limited", 429),
    "500 awkward body": (Answer(status=500, body=AWKWARD_BODY.encode(), headers={"x-request-id": "req-3"}),
                         "upstream_error", 500),
    "503 no body": (Answer(status=503), "upstream_error", 503),
    "499 with body": (Answer(status=499, body=b"client went away"), "upstream_error", 499),
}


class TestProviderErrorDocuments:
    @pytest.mark.parametrize("status_case", list(STATUS_ERRORS))
    @pytest.mark.parametrize("family", list(FAMILIES))
    def test_status_errors(self, server, family, status_case):
        answer, code, http_status = STATUS_ERRORS[status_case]
        server.answer(answer)
        provider = FAMILIES[family](server.url)
        kind, text = complete(provider)
        assert kind == "error"
        error = assert_error_document(text, provider.provider)
        assert (error["code"], error.get("http_status")) == (code, http_status)
        events, text = stream(provider)
        assert events == []
        assert assert_error_document(text, provider.provider)["code"] == code

    def test_upstream_details_keep_the_awkward_body(self, server):
        server.answer(STATUS_ERRORS["500 awkward body"][0])
        provider = FAMILIES["openai_chat"](server.url)
        error = assert_error_document(complete(provider)[1], "openai")
        assert set(error) == {"code", "message", "retryable", "http_status", "provider", "request_id", "details"}
        assert error["details"]["upstream_body"].startswith("line one\nline \"two\"\r\n\ttab \u00e9\u4e2d \x01\x1f")

    @pytest.mark.parametrize(
        "family, request_change",
        [
            ("anthropic", {"max_output_tokens": None}),
            ("openai_responses", {"stop": ["x"]}),
            ("codex", {"messages": [{"role": "user", "content": "hi"}]}),
            ("cohere", {"messages": [{"role": "function", "name": "f", "content": "x"}]}),
        ],
    )
    def test_invalid_request_refused_by_the_codec(self, server, family, request_change):
        request = {k: v for k, v in {**REQUEST, **request_change}.items() if v is not None}
        provider = FAMILIES[family](server.url)
        for kind, text in (complete(provider, request), (None, stream(provider, request)[1])):
            assert kind != "response"
            error = assert_error_document(text, provider.provider)
            assert (error["code"], error["http_status"], error["retryable"]) == ("invalid_request", 400, False)
        assert server.requests == []

    @pytest.mark.parametrize("family", list(FAMILIES))
    def test_transport_error_on_a_closed_port(self, family):
        provider = FAMILIES[family](closed_port_url())
        for text in (complete(provider)[1], stream(provider)[1]):
            error = assert_error_document(text, provider.provider)
            assert error["code"] == "transport_error" and "http_status" not in error

    @pytest.mark.parametrize("family", list(FAMILIES))
    def test_timeouts(self, server, family):
        stalled = Answer(chunks=[], headers={"content-type": "text/event-stream"}, stall=True)
        if family == "codex":
            # Codex answers a buffered call from a stream, bounded by the
            # stream's limits rather than the attempt timeout.
            server.answer(stalled)
            provider = FAMILIES[family](server.url, stream_idle_timeout_secs=0.05)
            limit = "0.05"
        else:
            server.answer(Answer(hold=True))
            provider = FAMILIES[family](server.url, timeout_secs=0)
            limit = "0.001"
        error = assert_error_document(complete(provider)[1], provider.provider)
        assert (error["code"], error["http_status"], error["message"]) == ("timeout", 504, f"timed out after {limit}s")
        server.replace_answers(stalled)
        provider = FAMILIES[family](server.url, stream_idle_timeout_secs=0.05)
        events, text = stream(provider)
        assert events == []
        assert assert_error_document(text, provider.provider)["message"] == "timed out after 0.05s"

    @pytest.mark.parametrize("family", list(FAMILIES))
    def test_circuit_open(self, server, family):
        server.answer(Answer(status=500, body=b"down"))
        provider = FAMILIES[family](server.url)
        codes = [json.loads(complete(provider)[1])["code"] for _ in range(5)]
        assert codes == ["upstream_error"] * 5
        for text in (complete(provider)[1], stream(provider)[1]):
            error = assert_error_document(text, provider.provider)
            assert (error["code"], error["http_status"]) == ("circuit_open", 503)
        assert len(server.requests) == 5


class RawServer:
    """Answers every request on 127.0.0.1 with the same bytes, sent as they are,
    so the answer can carry what no well-formed server writes."""

    def __init__(self, raw):
        self._raw = raw
        self._socket = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._socket.getsockname()[1]}"

    def _serve(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            with connection:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += connection.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                while len(body) < length:
                    body += connection.recv(65536)
                connection.sendall(self._raw)

    def __enter__(self):
        threading.Thread(target=self._serve, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._socket.close()


@pytest.mark.parametrize(
    "request_id, body",
    [(b"r\xe9q", b"bad \xff\xfe body \xe9"), (b"ok", b"\xc3"), (b"ok", b"\x00\x7f\x1b[0m")],
    ids=["latin-1 request id", "cut UTF-8 body", "control bytes"],
)
@pytest.mark.parametrize("family", ["openai_chat", "anthropic", "gemini"])
def test_error_documents_from_bytes_that_are_not_text(family, request_id, body):
    raw = b"HTTP/1.1 500 X\r\ncontent-length: %d\r\nx-request-id: %s\r\nconnection: close\r\n\r\n%s" % (
        len(body), request_id, body)
    with RawServer(raw) as server:
        provider = FAMILIES[family](server.url)
        for text in (complete(provider)[1], stream(provider)[1]):
            error = assert_error_document(text, provider.provider)
            assert (error["code"], error["http_status"]) == ("upstream_error", 500)
            if request_id.isascii():
                assert error["request_id"] == request_id.decode()
