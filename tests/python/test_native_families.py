"""Anthropic, Gemini, Cohere and Ollama providers (and the Responses request on the wire) end to end
against a loopback server.

Each family's recorded answers are replayed on 127.0.0.1; the tests read the
request on the wire, the returned JSON (against the codec goldens), the
streamed events and the errors raised from Python.
"""

import asyncio
import dataclasses
import json

import pytest

from korvel_gateway import KorvelProviderError, ProviderRuntime
from conftest import FIXTURES, body, sse_event
from provider_server import Answer, json_answer, ndjson_answer, sse_answer


@dataclasses.dataclass(frozen=True)
class Family:
    request: str        # a chat request fixture
    wire: str           # the native body that request encodes to
    answer: str         # a recorded buffered answer
    stream: str         # a recorded stream
    ndjson: bool = False


FAMILIES = {
    "anthropic": Family("anthropic/encode/request_full.request.json", "anthropic/encode/request_full.body.json",
                        "anthropic/decode/body_tool_use.response.json",
                        "anthropic/stream/stream_tool_use_sonnet45.sse"),
    "gemini": Family("gemini/encode/generation_merge.request.json", "gemini/encode/generation_merge.body.json",
                     "gemini/decode/body_implicit_cache_hit.response.json",
                     "gemini/stream/stream_thinking_thought_summary.sse"),
    "cohere": Family("cohere/encode/message_shapes.request.json", "cohere/encode/message_shapes.body.json",
                     "cohere/decode/body_text.response.json", "cohere/stream/stream_tool_calls.sse"),
    "ollama": Family("ollama/encode/request_full.request.json", "ollama/encode/request_full.body.json",
                     "ollama/decode/doc_chat_body.response.json",
                     "ollama/stream/stream_doc_chunks.ndjson", ndjson=True),
}

# Usage fields stamped at the call boundary; the codec goldens carry none of them.
BOUNDARY_FIELDS = ("outcome", "duration_ms", "duration_source", "time_to_first_token_ms",
                   "time_to_first_token_source")

# The usage event a stream carries right after response_start when its bytes
# have shown no cache-read report yet.
OBSERVATION_USAGE = {"tokens_in": 0, "tokens_out": 0, "cache_creation_tokens": 0, "cache_read_tokens": 0,
                     "cache_read_observation": {"status": "absent", "source": "origin_usage"},
                     "completeness": "unavailable", "basis": "provider_reported", "attempts": 1}


def provider(family, url, api_key="key-1", **options):
    return ProviderRuntime().provider(family, "factory-model", api_key, base_url=url, **options)


def recorded_stream(name):
    # Chunks a little apart, so that the client reads each on its own: where a
    # usage event falls (the decoder's partial usage, or the observation usage
    # in its place) follows how the bytes were cut.
    if name.endswith(".ndjson"):
        return ndjson_answer(name, chunk_delay=0.002)
    return sse_answer(name, chunk_delay=0.002)


def request_text(family):
    return body(FAMILIES[family].request)


def request_model(family):
    return json.loads(request_text(family))["model"]


def with_request_model(document, family):
    """A golden document with the codec tests' stand-in model name replaced by the request's model."""
    if document.get("model") == "request-model":
        return {**document, "model": request_model(family)}
    return document


async def collect(iterator):
    """Every event of the stream, then the error document it raised (or None)."""
    events, error = [], None
    try:
        async for event in iterator:
            events.append(json.loads(event))
    except KorvelProviderError as caught:
        assert len(caught.args) == 1
        error = json.loads(caught.args[0])
        with pytest.raises(StopAsyncIteration):
            await iterator.__anext__()
    return events, error


def golden_events(name, family):
    """A stream golden: its events, and the error text of its last line when it ends in one."""
    events, error = [], None
    for line in body(name).splitlines():
        if line.startswith("error: "):
            error = line[len("error: "):]
        elif line:
            events.append(with_request_model(json.loads(line), family))
    return events, error


def is_partial_usage(event):
    return event["event"] == "usage" and event["usage"]["completeness"] == "partial"


def without_boundary_fields(event):
    if event["event"] != "usage":
        return event
    return {**event, "usage": {k: v for k, v in event["usage"].items() if k not in BOUNDARY_FIELDS}}


def settled(events):
    """The events without partial usage (its count follows how the bytes were cut) or boundary stamps."""
    return [without_boundary_fields(e) for e in events if not is_partial_usage(e)]


# ---------------------------------------------------------------------------
# The request on the wire


WIRE_CASES = [
    # family, factory options, paths (buffered, streamed), headers sent, headers not sent
    ("anthropic", dict(), ("/v1/messages", "/v1/messages"),
     {"x-api-key": "key-1", "anthropic-version": "2023-06-01"}, ["authorization"]),
    ("anthropic", dict(auth_scheme="bearer"), ("/v1/messages", "/v1/messages"),
     {"authorization": "Bearer key-1", "anthropic-version": "2023-06-01"}, ["x-api-key"]),
    ("gemini", dict(),
     ("/models/gemini-3-pro:generateContent", "/models/gemini-3-pro:streamGenerateContent?alt=sse"),
     {"x-goog-api-key": "key-1"}, ["authorization"]),
    ("gemini", dict(auth_scheme="bearer"),
     ("/models/gemini-3-pro:generateContent", "/models/gemini-3-pro:streamGenerateContent?alt=sse"),
     {"authorization": "Bearer key-1"}, ["x-goog-api-key"]),
    ("cohere", dict(), ("/v2/chat", "/v2/chat"), {"authorization": "Bearer key-1"}, ["x-api-key"]),
    ("cohere", dict(auth_scheme="bearer"), ("/v2/chat", "/v2/chat"), {"authorization": "Bearer key-1"}, []),
    ("ollama", dict(), ("/api/chat", "/api/chat"), {"authorization": "Bearer key-1"}, []),
    ("ollama", dict(api_key=""), ("/api/chat", "/api/chat"), {}, ["authorization"]),
]


@pytest.mark.parametrize("family, options, paths, sent, not_sent", WIRE_CASES)
def test_request_on_the_wire(server, family, options, paths, sent, not_sent):
    spec = FAMILIES[family]
    server.answer(json_answer(body(spec.answer)), recorded_stream(spec.stream))
    handle = provider(family, server.url, **options)

    async def main():
        await handle.complete_json(request_text(family), '{"x-korvel-step-id":"s1"}')
        await collect(handle.stream_json(request_text(family)))

    asyncio.run(main())
    expected_body = json.loads(body(spec.wire))
    expected_body.pop("stream", None)
    assert len(server.requests) == 2
    for request, path, streamed in zip(server.requests, paths, (False, True)):
        assert (request.method, request.path) == ("POST", path)
        assert request.headers["content-type"] == "application/json"
        assert {k: request.headers.get(k) for k in sent} == sent
        assert [k for k in not_sent if k in request.headers] == []
        document = request.json()
        if family == "gemini":  # streaming is chosen by the path
            assert "stream" not in document
        else:
            assert document.pop("stream") is streamed
        assert document == expected_body
    assert server.requests[0].headers["x-korvel-step-id"] == "s1"
    assert "x-korvel-step-id" not in server.requests[1].headers


RESPONSES_WIRE_CASES = [
    # protocol, the encoded body golden, answers (buffered call, streamed call), "stream" of each request
    ("responses", "openai_responses/encode/message_shapes.plain.json",
     (lambda: json_answer(body("openai_responses/decode/doc_body_text.response.json")),
      lambda: recorded_stream("openai_responses/stream/tool_calls.sse")), (False, True)),
    # A Codex handle's buffered call is one streamed POST, folded.
    ("chatgpt_responses", "openai_responses/encode/message_shapes.codex.json",
     (lambda: recorded_stream("openai_responses/stream/tool_calls.sse"),
      lambda: recorded_stream("openai_responses/stream/tool_calls.sse")), (True, True)),
]


@pytest.mark.parametrize("protocol, wire, answers, streamed", RESPONSES_WIRE_CASES)
def test_responses_request_on_the_wire(server, protocol, wire, answers, streamed):
    server.answer(*(answer() for answer in answers))
    handle = ProviderRuntime().provider("openai", "factory-model", "key-1", base_url=server.url, protocol=protocol)
    request = body("openai_responses/encode/message_shapes.request.json")

    async def main():
        await handle.complete_json(request, '{"x-korvel-step-id":"s1"}')
        await collect(handle.stream_json(request))

    asyncio.run(main())
    expected_body = json.loads(body(wire))
    expected_body.pop("stream", None)
    assert len(server.requests) == 2
    for sent, stream in zip(server.requests, streamed):
        assert (sent.method, sent.path) == ("POST", "/responses")
        assert sent.headers["content-type"] == "application/json"
        assert sent.headers["authorization"] == "Bearer key-1"
        document = sent.json()
        assert document.pop("stream") is stream
        assert document == expected_body
    assert server.requests[0].headers["x-korvel-step-id"] == "s1"
    assert "x-korvel-step-id" not in server.requests[1].headers


# ---------------------------------------------------------------------------
# Buffered calls: the returned JSON


BUFFERED_CASES = [
    ("anthropic", "anthropic/decode/body_tool_use.response.json", "anthropic/decode/body_tool_use.expected.json"),
    ("anthropic", "anthropic/decode/body_text_sonnet45_vercel.response.json",
     "anthropic/decode/body_text_sonnet45_vercel.expected.json"),
    ("anthropic", "anthropic/decode/body_server_tool_code_execution.response.json",
     "anthropic/decode/body_server_tool_code_execution.expected.json"),
    ("gemini", "gemini/decode/body_implicit_cache_hit.response.json",
     "gemini/decode/body_implicit_cache_hit.expected.json"),
    ("gemini", "gemini/decode/body_reasoning_gemini3pro.response.json",
     "gemini/decode/body_reasoning_gemini3pro.expected.json"),
    ("gemini", "gemini/decode/body_thinking_function_call_signature.response.json",
     "gemini/decode/body_thinking_function_call_signature.expected.json"),
    ("cohere", "cohere/decode/body_text.response.json", "cohere/decode/body_text.expected.json"),
    ("cohere", "cohere/decode/body_tool_calls.response.json", "cohere/decode/body_tool_calls.expected.json"),
    ("cohere", "cohere/decode/body_citations.response.json", "cohere/decode/body_citations.expected.json"),
    ("ollama", "ollama/decode/doc_chat_body.response.json", "ollama/decode/doc_chat_body.expected.json"),
    ("ollama", "ollama/decode/doc_chat_body_structured.response.json",
     "ollama/decode/doc_chat_body_structured.expected.json"),
    ("ollama", "ollama/decode/body_tool_calls_handmade.response.json",
     "ollama/decode/body_tool_calls_handmade.expected.json"),
]


@pytest.mark.parametrize("family, answer, golden", BUFFERED_CASES)
def test_returned_json(server, family, answer, golden):
    server.answer(json_answer(body(answer)))
    handle = provider(family, server.url)

    async def main():
        return await handle.complete_json(request_text(family))

    document = json.loads(asyncio.run(main()))
    expected = with_request_model(json.loads(body(golden)), family)
    usage = document.pop("usage")
    expected_usage = expected.pop("usage")
    assert document == expected
    assert isinstance(usage.pop("duration_ms"), int)
    assert usage == {**expected_usage, "attempts": 1, "outcome": "success", "duration_source": "boundary"}


# ---------------------------------------------------------------------------
# Streamed calls: the events


STREAM_CASES = [
    # family, recorded stream, golden events, observation usage after response_start
    ("anthropic", "anthropic/stream/stream_tool_use_sonnet45.sse",
     "anthropic/stream/stream_tool_use_sonnet45.events.jsonl", False),
    ("anthropic", "anthropic/stream/stream_beta_structured.sse",
     "anthropic/stream/stream_beta_structured.events.jsonl", False),
    ("gemini", "gemini/stream/stream_thinking_thought_summary.sse",
     "gemini/stream/stream_thinking_thought_summary.events.jsonl", True),
    ("gemini", "gemini/stream/stream_text_gemini3pro.sse", "gemini/stream/stream_text_gemini3pro.events.jsonl", True),
    ("cohere", "cohere/stream/stream_tool_calls.sse", "cohere/stream/stream_tool_calls.events.jsonl", True),
    ("cohere", "cohere/stream/stream_text.sse", "cohere/stream/stream_text.events.jsonl", True),
    ("ollama", "ollama/stream/stream_doc_chunks.ndjson", "ollama/stream/stream_doc_chunks.events.jsonl", True),
    ("ollama", "ollama/stream/stream_tool_calls_handmade.ndjson",
     "ollama/stream/stream_tool_calls_handmade.events.jsonl", True),
]


def expected_stream(golden, family, observation_first):
    events, error = golden_events(golden, family)
    expected = settled(events)
    if observation_first:
        expected.insert(1, {"event": "usage", "usage": OBSERVATION_USAGE})
    return events, expected, error


@pytest.mark.parametrize("family, recorded, golden, observation_first", STREAM_CASES)
def test_streamed_events(server, family, recorded, golden, observation_first):
    answer = recorded_stream(recorded)
    server.answer(answer)
    events, error = asyncio.run(collect(provider(family, server.url).stream_json(request_text(family))))
    golden_list, expected, golden_error = expected_stream(golden, family, observation_first)
    assert error is None and golden_error is None
    assert settled(events) == expected
    # Partial usage follows the chunks in which the usage changed: there is
    # some whenever the golden has some, never more than the chunks.
    partial = sum(map(is_partial_usage, events))
    assert (partial >= 1) == any(map(is_partial_usage, golden_list))
    assert partial <= len(answer.chunks)
    final = [e["usage"] for e in events if e["event"] == "usage" and e["usage"]["completeness"] == "final"]
    assert len(final) == 1
    assert (final[0]["outcome"], final[0]["duration_source"], final[0]["time_to_first_token_source"]) == (
        "success", "boundary", "boundary")
    assert final[0]["tokens_in"] > 0 and final[0]["tokens_out"] > 0
    assert [e["event"] for e in events].count("finish") == 1


UPSTREAM_ERROR_CASES = [
    ("anthropic", "anthropic/stream/stream_upstream_error_handmade.sse",
     "anthropic/stream/stream_upstream_error_handmade.events.jsonl", False),
    ("gemini", "gemini/stream/upstream_error_midstream.sse", "gemini/stream/upstream_error_midstream.events.jsonl",
     True),
    ("ollama", "ollama/stream/ollama_midstream_error.ndjson",
     "ollama/stream/ollama_midstream_error.events.jsonl", True),
]


@pytest.mark.parametrize("family, recorded, golden, observation_first", UPSTREAM_ERROR_CASES)
def test_upstream_error_mid_stream_raises_from_anext(server, family, recorded, golden, observation_first):
    server.answer(recorded_stream(recorded))
    events, error = asyncio.run(collect(provider(family, server.url).stream_json(request_text(family))))
    _, expected, golden_error = expected_stream(golden, family, observation_first)
    assert settled(events) == expected
    assert "finish" not in [e["event"] for e in events]
    assert error == {"code": "transport_error", "message": golden_error, "retryable": True, "provider": family}


ANTHROPIC_START = {"type": "message_start", "message": {"id": "msg_1", "model": "m", "role": "assistant",
                                                        "usage": {"input_tokens": 5, "output_tokens": 1}}}
ANTHROPIC_TEXT = [{"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
                  {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}},
                  {"type": "content_block_stop", "index": 0}]
ANTHROPIC_DELTA = {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 7}}
ANTHROPIC_STOP = {"type": "message_stop"}

ANTHROPIC_ENDINGS = [
    # name, the payloads after the text, the final usage's (tokens_in, tokens_out) or None
    ("cut before message_delta", [], None),
    ("message_delta, no message_stop", [ANTHROPIC_DELTA], (5, 7)),
    ("complete", [ANTHROPIC_DELTA, ANTHROPIC_STOP], (5, 7)),
]


@pytest.mark.parametrize("name, ending, final", ANTHROPIC_ENDINGS, ids=[row[0] for row in ANTHROPIC_ENDINGS])
def test_anthropic_stream_has_final_usage_only_once_its_output_count_came(server, name, ending, final):
    payloads = [ANTHROPIC_START, *ANTHROPIC_TEXT, *ending]
    server.answer(Answer(chunks=[sse_event(p, p["type"]) for p in payloads],
                         headers={"content-type": "text/event-stream"}, chunk_delay=0.002))
    events, error = asyncio.run(collect(provider("anthropic", server.url).stream_json(request_text("anthropic"))))
    assert error is None
    assert [e["delta"] for e in events if e["event"] == "text_delta"] == ["Hi"]
    usage = [e["usage"] for e in events if e["event"] == "usage"]
    finals = [(u["tokens_in"], u["tokens_out"], u["outcome"]) for u in usage if u["completeness"] == "final"]
    assert finals == ([] if final is None else [(*final, "success")])
    if final is None:
        # The last usage is partial, and what was seen: the input count, no output count.
        assert (usage[-1]["completeness"], usage[-1]["tokens_in"], usage[-1]["tokens_out"]) == ("partial", 5, 0)
        assert "outcome" not in usage[-1]


def test_cohere_stream_idle_mid_way_raises_a_timeout(server):
    recorded = sse_answer("cohere/stream/stream_text.sse")
    server.answer(Answer(chunks=recorded.chunks[:3], headers=recorded.headers, stall=True))
    # Half a second for a busy machine to get the chunks before the stall out.
    handle = provider("cohere", server.url, stream_idle_timeout_secs=0.5)
    events, error = asyncio.run(collect(handle.stream_json(request_text("cohere"))))
    assert [e["event"] for e in events] == ["response_start", "usage", "text_delta"]
    assert without_boundary_fields(events[1])["usage"] == OBSERVATION_USAGE
    assert error == {"code": "timeout", "message": "timed out after 0.5s", "retryable": True, "http_status": 504,
                     "provider": "cohere"}
    assert server.aborted.wait(5)


# ---------------------------------------------------------------------------
# Error answers


def upstream_status(family, status, text):
    return {"code": "upstream_error", "message": f"upstream status {status}: {text[:200]}", "retryable": False,
            "http_status": status, "provider": family, "details": {"upstream_body": text}}


def rate_limited(family):
    return {"code": "rate_limited", "message": "rate limited (429)", "retryable": True, "http_status": 429,
            "provider": family}


ERROR_CASES = [
    ("anthropic", 400, body("anthropic/decode/anthropic_400_invalid_request.error.json")),
    ("anthropic", 429, '{"type":"error","error":{"type":"rate_limit_error","message":"slow down"}}'),
    ("gemini", 400, '{"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}}'),
    ("gemini", 429, body("gemini/decode/gemini_429_retry_info.error.json")),
    ("cohere", 400, '{"message":"invalid request: bad"}'),
    ("cohere", 429, '{"message":"too many requests"}'),
    ("ollama", 400, '{"error":"bad"}'),
    ("ollama", 429, '{"error":"server busy"}'),
]


@pytest.mark.parametrize("family, status, text", ERROR_CASES)
def test_error_answers_raise_korvel_provider_error(server, family, status, text):
    server.answer(json_answer(text, status=status))
    handle = provider(family, server.url, max_retries=0)
    expected = upstream_status(family, status, text) if status == 400 else rate_limited(family)

    async def main():
        with pytest.raises(KorvelProviderError) as buffered:
            await handle.complete_json(request_text(family))
        return json.loads(buffered.value.args[0]), await collect(handle.stream_json(request_text(family)))

    buffered, (events, streamed) = asyncio.run(main())
    assert buffered == expected
    assert (events, streamed) == ([], expected)
    assert len(server.requests) == 2


@pytest.mark.parametrize("family", list(FAMILIES))
def test_rate_limited_call_is_retried_then_succeeds(server, family):
    spec = FAMILIES[family]
    server.answer(json_answer("{}", status=429), json_answer(body(spec.answer)))
    handle = provider(family, server.url, max_retries=1)

    async def main():
        return json.loads(await handle.complete_json(request_text(family)))

    document = asyncio.run(main())
    assert document["usage"]["attempts"] == 2
    assert document["usage"]["outcome"] == "success"
    assert len(server.requests) == 2
