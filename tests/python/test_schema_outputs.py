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
import pathlib
import socket

import jsonschema
import pytest

from korvel_gateway import (KorvelProviderError, ProviderRuntime, chat_contract_schema_json,
                            provider_descriptor_json, provider_models_json, provider_spec)
from provider_server import Answer, ProviderServer, json_answer

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"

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


@functools.cache
def validator(name, definition=None):
    """The validator of a document, or of one of its definitions."""
    schema = document(name)
    if definition is not None:
        schema = {"$ref": "#/definitions/" + definition, "definitions": schema["definitions"]}
    return jsonschema.Draft7Validator(schema, format_checker=FORMATS)


def assert_valid(name, instance, definition=None):
    errors = sorted(validator(name, definition).iter_errors(instance), key=str)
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
        found += sorted(p for p in FIXTURES.glob(pattern) if ".decoded." not in p.name and ".expected." not in p.name)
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
    "openai_chat": files("openai_chat/body_*.json", "openai_chat/doc_body_*.json", "chat/decode/*.response.json"),
    "openai_responses": files("openai_responses/body_*.json", "openai_responses/doc_body_*.json",
                              "openai_responses/decode/*.response.json"),
    "anthropic": files("anthropic/body_*.json"),
    "gemini": files("gemini/body_*.json", "gemini/decode/*.response.json"),
    "cohere": files("cohere/body_*.json", "cohere/decode/*.response.json"),
    "ollama": files("ollama/body_*.json", "ollama/doc_chat_body*.json"),
}

SSE_STREAMS = {
    "openai_chat": files("openai_chat/*.sse", "chat/stream/*.sse"),
    "openai_responses": files("openai_responses/stream/*.sse"),
    "anthropic": files("anthropic/*.sse"),
    "gemini": files("gemini/*.sse", "gemini/stream/*.sse"),
    "cohere": files("cohere/stream/*.sse"),
    "ollama": files("ollama/*.ndjson"),
}

# Payload-per-line recordings, framed the way each family sends them.
CHUNK_STREAMS = {
    "openai_chat": files("openai_chat/*.chunks.jsonl"),
    "openai_responses": files("openai_responses/*.chunks.jsonl"),
    "anthropic": files("anthropic/*.chunks.jsonl"),
    "gemini": files("gemini/*.chunks.jsonl"),
    "cohere": files("cohere/*.chunks.jsonl"),
}


def framed(family, path):
    lines = [line for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    if family == "openai_chat":
        return [f"data: {line}\n\n".encode() for line in lines] + [b"data: [DONE]\n\n"]
    if family == "gemini":
        return [f"data: {line}\n\n".encode() for line in lines]
    return [f"event: {json.loads(line)['type']}\ndata: {line}\n\n".encode() for line in lines]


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

    @pytest.mark.parametrize("path", files("openai_responses/stream/*.sse"), ids=lambda p: p.name)
    def test_codex_folds_a_stream_into_a_response(self, server, path):
        server.answer(recorded_stream(path))
        provider = FAMILIES["codex"](server.url)
        kind, text = complete(provider)
        if kind == "error":
            assert_error_document(text, provider.provider)
        else:
            assert_valid("chat-response.v1", assert_compact_json(text))


def stream_cases():
    out = []
    for family, paths in SSE_STREAMS.items():
        out += [pytest.param(family, path, recorded_stream, id=f"{family}:{path.relative_to(FIXTURES)}")
                for path in paths]
        if family == "openai_responses":
            out += [pytest.param("codex", path, recorded_stream, id=f"codex:{path.relative_to(FIXTURES)}")
                    for path in paths]
    for family, paths in CHUNK_STREAMS.items():
        out += [pytest.param(family, path, lambda p, f=family: Answer(chunks=framed(f, p),
                                                                      headers={"content-type": "text/event-stream"}),
                             id=f"{family}:{path.relative_to(FIXTURES)}") for path in paths]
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
