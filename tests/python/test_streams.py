"""TypedProvider.stream_json and TypedEventStreamIter end to end against a loopback server."""

import asyncio
import gc
import gzip
import json
import time

import pytest

from korvel_gateway import KorvelProviderError, ProviderRuntime
from provider_server import Answer, sse_answer

REQUEST = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]})
RECORDED = "openai_chat/stream/text_gpt4o.sse"


def chunk(payload):
    return ("data: " + json.dumps(payload) + "\n\n").encode()


def long_stream(deltas, chunk_delay=0.0):
    """A Chat Completions stream of `deltas` text deltas, a stop and a usage payload."""
    base = {"id": "c1", "object": "chat.completion.chunk", "model": "m"}
    chunks = [chunk({**base, "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]})]
    chunks += [chunk({**base, "choices": [{"index": 0, "delta": {"content": f"t{i} "}}]}) for i in range(deltas)]
    chunks.append(chunk({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}))
    chunks.append(chunk({**base, "choices": [], "usage": {"prompt_tokens": 3, "completion_tokens": deltas}}))
    chunks.append(b"data: [DONE]\n\n")
    return Answer(chunks=chunks, headers={"content-type": "text/event-stream"}, chunk_delay=chunk_delay)


def provider_at(server, **options):
    return ProviderRuntime().openai_compat("openai", server.url, "sk-test", **options)


async def drain(iterator):
    return [event async for event in iterator]


def kinds(events):
    return [json.loads(e)["event"] for e in events]


# Before the first event after response_start, a stream whose bytes have shown
# no cache-read report yet carries a usage event saying so: zero counts,
# completeness "unavailable", the origin's "absent" observation.
OBSERVATION_USAGE = {"tokens_in": 0, "tokens_out": 0, "cache_creation_tokens": 0, "cache_read_tokens": 0,
                     "cache_read_observation": {"status": "absent", "source": "origin_usage"},
                     "completeness": "unavailable", "basis": "provider_reported", "attempts": 1}


def assert_observation_usage(event):
    document = json.loads(event)
    assert document["event"] == "usage"
    usage = document["usage"]
    assert {k: usage.get(k) for k in OBSERVATION_USAGE} == OBSERVATION_USAGE
    assert "outcome" not in usage and "reasoning_included" not in usage
    assert (usage["duration_source"], usage["time_to_first_token_source"]) == ("boundary", "boundary")


class TestStreams:
    def test_recorded_stream_events(self, server):
        server.answer(sse_answer(RECORDED))
        provider = provider_at(server)
        iterator = provider.stream_json(REQUEST, '{"x-korvel-step-id":"s2"}')  # no loop needed
        assert iterator.__aiter__() is iterator
        events = asyncio.run(drain(iterator))
        (request,) = server.requests
        assert request.json()["stream"] is True
        assert request.headers["x-korvel-step-id"] == "s2"
        documents = [json.loads(e) for e in events]
        assert documents[0] == {"event": "response_start", "id": "chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL",
                                "model": "gpt-4o-2024-08-06"}
        assert_observation_usage(events[1])
        assert kinds(events) == ["response_start", "usage"] + ["text_delta"] * (len(events) - 4) + ["finish", "usage"]
        text = "".join(d["delta"] for d in documents if d["event"] == "text_delta")
        assert text.startswith("I'm unable to provide real-time weather updates.")
        assert documents[-2] == {"event": "finish", "reason": "stop"}
        usage = documents[-1]["usage"]
        assert (usage["tokens_in"], usage["tokens_out"], usage["completeness"]) == (14, 30, "final")
        assert usage["duration_source"] == "boundary"
        assert usage["time_to_first_token_source"] == "boundary"

    def test_end_repeats(self, server):
        server.answer(sse_answer(RECORDED))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            await drain(iterator)
            stops = []
            for _ in range(3):
                with pytest.raises(StopAsyncIteration) as caught:
                    await iterator.__anext__()
                stops.append(caught.value.args)
            return stops

        assert asyncio.run(main()) == [(), (), ()]

    def test_anext_needs_a_running_loop(self, server):
        server.answer(sse_answer(RECORDED))
        iterator = provider_at(server).stream_json(REQUEST)
        with pytest.raises(RuntimeError, match="no running event loop"):
            iterator.__anext__()

    def test_rate_limited_until_retries_are_spent(self, server):
        server.answer(Answer(status=429, body=b""))
        iterator = provider_at(server, max_retries=1).stream_json(REQUEST)

        async def main():
            with pytest.raises(KorvelProviderError) as caught:
                await iterator.__anext__()
            with pytest.raises(StopAsyncIteration):
                await iterator.__anext__()
            return json.loads(caught.value.args[0])

        doc = asyncio.run(main())
        assert doc == {"code": "rate_limited", "message": "rate limited (429)", "retryable": True,
                       "http_status": 429, "provider": "openai"}
        assert len(server.requests) == 2

    def test_idle_timeout_mid_stream_after_the_events_before_it(self, server):
        answer = long_stream(3)
        server.answer(Answer(chunks=answer.chunks[:2], headers=answer.headers, stall=True))
        # The server's thread writes the chunks one after another; a limit of
        # half a second is left for a busy machine to get them out before the
        # stall (the stall lasts until the client lets go).
        iterator = provider_at(server, stream_idle_timeout_secs=0.5).stream_json(REQUEST)

        async def main():
            seen = []
            with pytest.raises(KorvelProviderError) as caught:
                async for event in iterator:
                    seen.append(event)
            with pytest.raises(StopAsyncIteration):
                await iterator.__anext__()
            return seen, json.loads(caught.value.args[0])

        seen, doc = asyncio.run(main())
        assert kinds(seen) == ["response_start", "usage", "text_delta", "text_delta"]
        assert_observation_usage(seen[1])
        assert [json.loads(e)["delta"] for e in seen[2:]] == ["", "t0 "]
        assert doc == {"code": "timeout", "message": "timed out after 0.5s", "retryable": True, "http_status": 504,
                       "provider": "openai"}
        assert server.aborted.wait(5)

    def test_slow_consumer_gets_every_event_in_order(self, server):
        server.answer(long_stream(200))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            await asyncio.sleep(0.5)  # the pump fills the 64 slots and waits
            return await drain(iterator)

        events = asyncio.run(main())
        deltas = [json.loads(e)["delta"] for e in events if json.loads(e)["event"] == "text_delta"]
        assert deltas == [""] + [f"t{i} " for i in range(200)]
        assert kinds(events)[-2:] == ["finish", "usage"]

    def test_dropping_the_iterator_ends_the_http_stream(self, server):
        server.answer(long_stream(400, chunk_delay=0.005))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            return await iterator.__anext__()

        assert json.loads(asyncio.run(main()))["event"] == "response_start"
        del iterator
        gc.collect()
        assert server.aborted.wait(10)

    def test_concurrent_anext_get_different_events(self, server):
        server.answer(long_stream(10))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            first, second = await asyncio.gather(iterator.__anext__(), iterator.__anext__())
            rest = await drain(iterator)
            return [first, second] + rest

        events = asyncio.run(main())
        # The two awaitables get the first two items in the order the lock is
        # granted to them, which need not be the order of the calls.
        first_two = sorted(events[:2], key=lambda e: json.loads(e)["event"])
        assert kinds(first_two) == ["response_start", "usage"]
        assert_observation_usage(first_two[1])
        assert kinds(events[2:]) == ["text_delta"] * 11 + ["finish", "usage"]

    def test_many_streams_on_one_provider(self, server):
        server.answer(long_stream(20))
        provider = provider_at(server)

        async def main():
            return await asyncio.gather(*(drain(provider.stream_json(REQUEST)) for _ in range(24)))

        results = asyncio.run(main())
        expected = ["response_start", "usage"] + ["text_delta"] * 21 + ["finish", "usage"]
        assert all(kinds(events) == expected for events in results)
        for events in results:
            assert_observation_usage(events[1])
        assert len(server.requests) == 24


class TestCancelledAnext:
    def test_cancelled_while_waiting_takes_nothing(self, server):
        server.answer(long_stream(3, chunk_delay=0.3))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            pending = iterator.__anext__()
            await asyncio.sleep(0.05)
            pending.cancel()
            return await drain(iterator)

        events = asyncio.run(main())
        assert kinds(events) == ["response_start", "usage"] + ["text_delta"] * 4 + ["finish", "usage"]
        assert_observation_usage(events[1])

    def test_item_taken_for_a_cancelled_anext_is_delivered_next(self, server):
        # Blocking the loop after __anext__ lets the runtime take the next
        # item and queue its delivery; cancelling the future before the loop
        # runs that delivery leaves an item taken for a cancelled awaitable,
        # which must come back first on the next __anext__.
        server.answer(long_stream(12, chunk_delay=0.02))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            events, cancelled = [], 0
            while True:
                pending = iterator.__anext__()
                if not pending.done():
                    time.sleep(0.06)
                    if pending.cancel():
                        cancelled += 1
                        await asyncio.sleep(0)
                        continue
                await asyncio.sleep(0)
                try:
                    events.append(pending.result())
                except StopAsyncIteration:
                    return events, cancelled

        events, cancelled = asyncio.run(main())
        assert cancelled > 3
        deltas = [json.loads(e)["delta"] for e in events if json.loads(e)["event"] == "text_delta"]
        assert deltas == [""] + [f"t{i} " for i in range(12)]
        assert kinds(events)[-2:] == ["finish", "usage"]

    def test_buffered_items_answer_at_once(self, server):
        # With items buffered and the lock free, __anext__ returns a future
        # that is already done: cancelling it is refused and keeps its item.
        server.answer(long_stream(30))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            await asyncio.sleep(0.3)
            events = []
            for _ in range(10):
                pending = iterator.__anext__()
                assert pending.done() and not pending.cancel()
                events.append(pending.result())
            return events + await drain(iterator)

        events = asyncio.run(main())
        assert kinds(events) == ["response_start", "usage"] + ["text_delta"] * 31 + ["finish", "usage"]
        assert_observation_usage(events[1])

    def test_wait_for_with_tiny_timeouts_loses_nothing(self, server):
        server.answer(long_stream(150, chunk_delay=0.0005))
        iterator = provider_at(server).stream_json(REQUEST)

        async def main():
            events = []
            while True:
                try:
                    events.append(await asyncio.wait_for(iterator.__anext__(), 0.0003))
                except asyncio.TimeoutError:
                    continue
                except StopAsyncIteration:
                    return events

        events = asyncio.run(main())
        deltas = [json.loads(e)["delta"] for e in events if json.loads(e)["event"] == "text_delta"]
        assert deltas == [""] + [f"t{i} " for i in range(150)]
        assert kinds(events)[-2:] == ["finish", "usage"]


# ---------------------------------------------------------------------------
# A 2xx answer that is not a stream


FAMILY_HANDLES = {
    "openai_chat": lambda url: ProviderRuntime().openai_compat("openai", url, "k"),
    "openai_responses": lambda url: ProviderRuntime().openai_responses("openai", url, "k"),
    "anthropic": lambda url: ProviderRuntime().provider("anthropic", "m", "k", base_url=url),
    "gemini": lambda url: ProviderRuntime().provider("gemini", "m", "k", base_url=url),
    "cohere": lambda url: ProviderRuntime().provider("cohere", "m", "k", base_url=url),
    "ollama": lambda url: ProviderRuntime().provider("ollama", "m", "k", base_url=url),
}
CODEX = lambda url: ProviderRuntime().provider("openai", "m", "k", base_url=url, protocol="chatgpt_responses")
FAMILY_REQUEST = json.dumps({"model": "m", "max_output_tokens": 64, "messages": [
    {"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]})
DECODE_FAILED = "error decoding response body"


def pretty(document):
    # Written over several lines, so that no line of it is a JSON value (an
    # Ollama stream's payload) either.
    return json.dumps(document, indent=2).encode()


NOT_A_STREAM = [
    # name, content type, body, the error's message
    ("html page", "text/html",
     b"<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n<body>Wi-Fi login</body></html>\n", DECODE_FAILED),
    ("json error message", "application/json", pretty({"error": {"message": "quota exceeded", "code": 429}}),
     "quota exceeded"),
    ("json error text", "application/json", pretty({"error": "model not found"}), "model not found"),
    ("json top-level message", "application/json", pretty({"message": "invalid api version"}), "invalid api version"),
    ("json without a message", "application/json", pretty({"message": {"text": 7}, "status": 503}),
     DECODE_FAILED),
    ("json past 64 KiB", "application/json", pretty({"pad": "x" * 70000, "message": "too late"}), DECODE_FAILED),
    ("gzip never asked for", "text/event-stream",
     gzip.compress(b'data: {"choices":[{"delta":{"content":"hi"}}]}\n\n' * 20, mtime=0), DECODE_FAILED),
]


def not_a_stream_answer(content_type, data):
    half = len(data) // 2
    return Answer(chunks=[data[:half], data[half:]], headers={"content-type": content_type})


def expected_error(message):
    return {"code": "transport_error", "message": "transport error: " + message, "retryable": True}


async def drain_until_error(iterator):
    """The events of a stream that must end in an error item, and that error's document; the next read ends."""
    events = []
    with pytest.raises(KorvelProviderError) as caught:
        async for event in iterator:
            events.append(json.loads(event))
    with pytest.raises(StopAsyncIteration):
        await iterator.__anext__()
    return events, json.loads(caught.value.args[0])


class TestNotAStream:
    @pytest.mark.parametrize("family", list(FAMILY_HANDLES))
    @pytest.mark.parametrize("name, content_type, data, message", NOT_A_STREAM, ids=[row[0] for row in NOT_A_STREAM])
    def test_stream_ends_in_an_error_without_a_finish(self, server, family, name, content_type, data, message):
        server.answer(not_a_stream_answer(content_type, data))
        handle = FAMILY_HANDLES[family](server.url)
        iterator = handle.stream_json(FAMILY_REQUEST)

        events, error = asyncio.run(drain_until_error(iterator))
        # Only the usage events the stream gives anyway: no text, no finish.
        assert [(e["event"], e["usage"]["completeness"]) for e in events] == [("usage", "unavailable")]
        assert error == {**expected_error(message), "provider": handle.provider}

    @pytest.mark.parametrize("name, content_type, data, message", NOT_A_STREAM, ids=[row[0] for row in NOT_A_STREAM])
    def test_codex_buffered_call_fails(self, server, name, content_type, data, message):
        server.answer(not_a_stream_answer(content_type, data))
        handle = CODEX(server.url)

        async def main():
            with pytest.raises(KorvelProviderError) as caught:
                await handle.complete_json(FAMILY_REQUEST)
            return json.loads(caught.value.args[0])

        assert asyncio.run(main()) == {**expected_error(message), "provider": "openai"}

    @pytest.mark.parametrize("family", list(FAMILY_HANDLES))
    def test_empty_body_stays_an_empty_stream(self, server, family):
        server.answer(Answer(chunks=[], headers={"content-type": "text/event-stream"}))
        events = asyncio.run(drain(FAMILY_HANDLES[family](server.url).stream_json(FAMILY_REQUEST)))
        expected = ["usage", "finish"] if family == "openai_responses" else ["usage"]
        assert kinds(events) == expected
        assert json.loads(events[0])["usage"]["completeness"] == "unavailable"

    def test_codex_buffered_call_on_an_empty_body_is_an_empty_response(self, server):
        server.answer(Answer(chunks=[], headers={"content-type": "text/event-stream"}))

        async def main():
            return json.loads(await CODEX(server.url).complete_json(FAMILY_REQUEST))

        document = asyncio.run(main())
        assert (document["output"], document["finish_reason"]) == ({}, "unknown")


# ---------------------------------------------------------------------------
# An error payload inside a 2xx stream


QUOTA_ERROR = {"error": {"message": "quota exhausted", "type": "server_error"}}

# Per family: how one payload is framed, and a payload that gives one text delta "Hi" (with the events it
# gives before that delta).
TEXT_PAYLOADS = {
    "openai_chat": ({"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {"content": "Hi"}}]},
                    [{"event": "response_start", "id": "c1", "model": "m"}]),
    "openai_responses": ({"type": "response.output_text.delta", "delta": "Hi"},
                         [{"event": "response_start", "id": None, "model": "m"}]),
    "anthropic": ({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}}, []),
    "gemini": ({"candidates": [{"content": {"parts": [{"text": "Hi"}]}}], "responseId": "g1", "modelVersion": "m"},
               [{"event": "response_start", "id": "g1", "model": "m"}]),
    "cohere": ({"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": "Hi"}}}}, []),
    "ollama": ({"model": "m", "created_at": "t1", "message": {"role": "assistant", "content": "Hi"}, "done": False},
               [{"event": "response_start", "id": "t1", "model": "m"}]),
}

ERROR_PAYLOADS = [
    # family, the error payload
    *((family, QUOTA_ERROR) for family in FAMILY_HANDLES),
    ("cohere", {"type": "error", "error": {"message": "quota exhausted"}}),
]


def framed(family, payload):
    if family == "ollama":
        return (json.dumps(payload) + "\n").encode()
    return ("data: " + json.dumps(payload) + "\n\n").encode()


def error_payload_answer(family, payload, after_text):
    """The error payload, after the text payload or not, and then the text payload, which must not come out."""
    text = framed(family, TEXT_PAYLOADS[family][0])
    chunks = [text] if after_text else []
    chunks += [framed(family, payload), text]
    content_type = "application/x-ndjson" if family == "ollama" else "text/event-stream"
    return Answer(chunks=chunks, headers={"content-type": content_type})


def text_events(family):
    return TEXT_PAYLOADS[family][1] + [{"event": "text_delta", "delta": "Hi"}]


NULL_ERROR = {"error": None}

# Per family: a complete stream whose payloads carry "error": null (beside their own members, or as an untyped
# payload of its own), as compatible servers and proxies write it. Each gives "Hi", finish "stop" and usage of 3
# tokens in and 1 out.
NULL_ERROR_STREAMS = {
    "openai_chat": [
        {"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {"content": "Hi"}}], "error": None},
        {"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}], "error": None},
        # The usage chunk, without "choices".
        {"id": "c1", "model": "m", "usage": {"prompt_tokens": 3, "completion_tokens": 1}, "error": None},
    ],
    "openai_responses": [
        {"type": "response.created", "response": {"id": "r1", "model": "m", "status": "in_progress", "error": None}},
        NULL_ERROR,
        {"type": "response.output_text.delta", "delta": "Hi", "error": None},
        {"type": "response.completed", "response": {"id": "r1", "model": "m", "status": "completed", "error": None,
                                                    "usage": {"input_tokens": 3, "output_tokens": 1}}},
    ],
    "anthropic": [
        {"type": "message_start", "message": {"id": "msg_1", "model": "m", "role": "assistant",
                                              "usage": {"input_tokens": 3, "output_tokens": 1}}},
        NULL_ERROR,
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}},
        NULL_ERROR,
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 1}},
        {"type": "message_stop"},
    ],
    "gemini": [
        {"candidates": [{"content": {"role": "model", "parts": [{"text": "Hi"}]}}], "responseId": "g1",
         "modelVersion": "m", "error": None},
        {"candidates": [{"content": {"role": "model", "parts": [{"text": ""}]}, "finishReason": "STOP"}],
         "error": None},
        # The counts, without "candidates".
        {"usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 1, "totalTokenCount": 4}, "error": None},
    ],
    "cohere": [
        {"type": "message-start", "id": "co1", "delta": {"message": {"role": "assistant"}}},
        NULL_ERROR,
        {"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": "Hi"}}}},
        {"type": "message-end", "delta": {"finish_reason": "COMPLETE",
                                          "usage": {"tokens": {"input_tokens": 3, "output_tokens": 1}}}},
    ],
    "ollama": [
        {"model": "m", "created_at": "t1", "message": {"role": "assistant", "content": "Hi"}, "done": False,
         "error": None},
        {"model": "m", "created_at": "t2", "message": {"role": "assistant", "content": ""}, "done": True,
         "done_reason": "stop", "prompt_eval_count": 3, "eval_count": 1, "error": None},
    ],
}


def stream_answer(family, payloads):
    chunks = [framed(family, payload) for payload in payloads]
    if family == "openai_chat":
        chunks.append(b"data: [DONE]\n\n")
    content_type = "application/x-ndjson" if family == "ollama" else "text/event-stream"
    return Answer(chunks=chunks, headers={"content-type": content_type})


# A gateway's chunk that reports a failure beside its "choices" (a text delta came before it).
DISCONNECTED = {"code": "server_error", "message": "Provider disconnected"}
CHOICES_BESIDE_AN_ERROR = [
    # name, the chunk's "choices"
    ("finish_reason error", [{"index": 0, "delta": {"content": ""}, "finish_reason": "error"}]),
    ("empty", []),
    ("null", None),
]


class TestErrorPayload:
    @pytest.mark.parametrize("after_text", [False, True], ids=["alone", "after_text"])
    @pytest.mark.parametrize("family, payload", ERROR_PAYLOADS, ids=[
        f"{family}-{'typed' if 'type' in payload else 'bare'}" for family, payload in ERROR_PAYLOADS])
    def test_stream_ends_with_the_error_and_nothing_after_it(self, server, family, payload, after_text):
        server.answer(error_payload_answer(family, payload, after_text))
        handle = FAMILY_HANDLES[family](server.url)
        iterator = handle.stream_json(FAMILY_REQUEST)

        events, error = asyncio.run(drain_until_error(iterator))
        # The cache-read observation's usage events aside, only the events before the error payload: no
        # finish, no usage of the decoder's own.
        decoded = [e for e in events if not (e["event"] == "usage" and e["usage"]["completeness"] == "unavailable")]
        assert decoded == (text_events(family) if after_text else [])
        assert error == {**expected_error("quota exhausted"), "provider": handle.provider}

    @pytest.mark.parametrize("after_text", [False, True], ids=["alone", "after_text"])
    def test_codex_buffered_call_fails_with_the_error(self, server, after_text):
        server.answer(error_payload_answer("openai_responses", QUOTA_ERROR, after_text))

        async def main():
            with pytest.raises(KorvelProviderError) as caught:
                await CODEX(server.url).complete_json(FAMILY_REQUEST)
            return json.loads(caught.value.args[0])

        assert asyncio.run(main()) == {**expected_error("quota exhausted"), "provider": "openai"}

    @pytest.mark.parametrize("family", list(NULL_ERROR_STREAMS))
    def test_null_error_member_is_no_error(self, server, family):
        server.answer(stream_answer(family, NULL_ERROR_STREAMS[family]))
        events = [json.loads(e) for e in asyncio.run(drain(FAMILY_HANDLES[family](server.url).stream_json(
            FAMILY_REQUEST)))]
        assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == "Hi"
        assert [e["reason"] for e in events if e["event"] == "finish"] == ["stop"]
        finals = [e["usage"] for e in events if e["event"] == "usage" and e["usage"]["completeness"] == "final"]
        assert [(u["tokens_in"], u["tokens_out"], u["outcome"]) for u in finals] == [(3, 1, "success")]

    @pytest.mark.parametrize("name, choices", CHOICES_BESIDE_AN_ERROR, ids=[row[0] for row in CHOICES_BESIDE_AN_ERROR])
    def test_chat_error_beside_choices_ends_the_stream(self, server, name, choices):
        failed = {"id": "c1", "object": "chat.completion.chunk", "model": "m", "choices": choices,
                  "error": DISCONNECTED}
        server.answer(stream_answer("openai_chat", [TEXT_PAYLOADS["openai_chat"][0], failed]))
        handle = FAMILY_HANDLES["openai_chat"](server.url)

        events, error = asyncio.run(drain_until_error(handle.stream_json(FAMILY_REQUEST)))
        # The text stands; nothing of the failed chunk comes out, and no finish.
        decoded = [e for e in events if not (e["event"] == "usage" and e["usage"]["completeness"] == "unavailable")]
        assert decoded == text_events("openai_chat")
        assert error == {**expected_error("Provider disconnected"), "provider": handle.provider}


# A request that asks for several answers ("n" in extensions.openai, Gemini's
# generationConfig.candidateCount in extensions.gemini) streams choice 0's,
# and the buffered call of the same answer gives the same text, tool calls
# and finish; the usage counts every choice, as the upstream reports it.
CHAT_CHUNK = {"id": "c2", "object": "chat.completion.chunk", "model": "m"}


def chat_choice(index, delta, finish=None):
    return {"index": index, "delta": delta, "finish_reason": finish}


def tool_delta(call_id=None, name=None, arguments=""):
    call = {"index": 0, "function": {"arguments": arguments}}
    if call_id:
        call.update(id=call_id, type="function")
        call["function"]["name"] = name
    return {"tool_calls": [call]}


SEVERAL_CHOICES = {
    "chat text, one choice per chunk": (
        "chat", {"openai": {"n": 2}},
        [[chat_choice(0, {"role": "assistant", "content": "Hel"})],
         [chat_choice(1, {"role": "assistant", "content": "Bon"})],
         [chat_choice(0, {"content": "lo"})], [chat_choice(1, {"content": "jour"})],
         [chat_choice(0, {}, "stop")], [chat_choice(1, {}, "length")]],
        {"id": "c2", "object": "chat.completion", "model": "m", "choices": [
            {"index": 0, "message": {"role": "assistant", "content": "Hello"}, "finish_reason": "stop"},
            {"index": 1, "message": {"role": "assistant", "content": "Bonjour"}, "finish_reason": "length"}]}),
    "chat tool calls at one tool index": (
        "chat", {"openai": {"n": 2}},
        [[chat_choice(0, tool_delta("call_a", "get_time"))], [chat_choice(1, tool_delta("call_b", "get_weather"))],
         [chat_choice(0, tool_delta(arguments='{"tz":'))], [chat_choice(1, tool_delta(arguments='{"city":'))],
         [chat_choice(0, tool_delta(arguments='"UTC"}'))], [chat_choice(1, tool_delta(arguments='"Paris"}'))],
         [chat_choice(1, {}, "tool_calls"), chat_choice(0, {}, "tool_calls")]],
        {"id": "c2", "object": "chat.completion", "model": "m", "choices": [
            {"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant", "content": None,
             "tool_calls": [{"id": "call_a", "type": "function",
                             "function": {"name": "get_time", "arguments": '{"tz":"UTC"}'}}]}},
            {"index": 1, "finish_reason": "tool_calls", "message": {"role": "assistant", "content": None,
             "tool_calls": [{"id": "call_b", "type": "function",
                             "function": {"name": "get_weather", "arguments": '{"city":"Paris"}'}}]}}]}),
    "gemini candidates, candidate 0 without an index": (
        "gemini", {"gemini": {"generationConfig": {"candidateCount": 2}}},
        [[{"content": {"parts": [{"text": "Hel"}], "role": "model"}},
          {"content": {"parts": [{"text": "Bon"}], "role": "model"}, "index": 1}],
         [{"content": {"parts": [{"text": "lo"}], "role": "model"}, "finishReason": "STOP"}],
         [{"content": {"parts": [{"text": "jour"}], "role": "model"}, "index": 1, "finishReason": "MAX_TOKENS"}]],
        {"candidates": [
            {"content": {"parts": [{"text": "Hello"}], "role": "model"}, "finishReason": "STOP"},
            {"content": {"parts": [{"text": "Bonjour"}], "role": "model"}, "index": 1, "finishReason": "MAX_TOKENS"}],
         "modelVersion": "m"}),
}
CHAT_USAGE = {"prompt_tokens": 9, "completion_tokens": 11}
GEMINI_USAGE = {"promptTokenCount": 9, "candidatesTokenCount": 11, "totalTokenCount": 20}


def several_choices_stream(family, chunks):
    if family == "chat":
        payloads = [{**CHAT_CHUNK, "choices": choices} for choices in chunks]
        payloads.append({**CHAT_CHUNK, "choices": [], "usage": CHAT_USAGE})
        return [chunk(p) for p in payloads] + [b"data: [DONE]\n\n"]
    payloads = [{"candidates": candidates, "modelVersion": "m"} for candidates in chunks]
    payloads[-1]["usageMetadata"] = GEMINI_USAGE
    return [chunk(p) for p in payloads]


def several_choices_provider(family, server):
    if family == "chat":
        return provider_at(server)
    return ProviderRuntime().provider("gemini", "m", "k", base_url=server.url)


class TestSeveralChoices:
    @pytest.mark.parametrize("name", SEVERAL_CHOICES)
    def test_stream_gives_choice_zero_as_the_buffered_call_does(self, server, name):
        family, extensions, chunks, buffered = SEVERAL_CHOICES[name]
        usage = {"usage": CHAT_USAGE} if family == "chat" else {"usageMetadata": GEMINI_USAGE}
        server.answer(
            Answer(chunks=several_choices_stream(family, chunks), headers={"content-type": "text/event-stream"}),
            Answer(body=json.dumps({**buffered, **usage}).encode(), headers={"content-type": "application/json"}))
        request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}],
                              "extensions": extensions})
        provider = several_choices_provider(family, server)

        async def main():
            events = await drain(provider.stream_json(request))
            return [json.loads(e) for e in events], json.loads(await provider.complete_json(request))

        events, response = asyncio.run(main())

        sent = [r.json() for r in server.requests]
        if family == "chat":
            assert [r["n"] for r in sent] == [2, 2]
        else:
            assert [r["generationConfig"]["candidateCount"] for r in sent] == [2, 2]
        output = response["output"]
        content = output.get("content")
        text = content if isinstance(content, str) else "".join(p["text"] for p in content or [])
        assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == text
        starts = [e for e in events if e["event"] == "tool_call_start"]
        calls = [{"id": e["id"], "name": e["name"],
                  "arguments": "".join(d["delta"] for d in events
                                       if d["event"] == "tool_call_arguments_delta" and d["index"] == e["index"])}
                 for e in starts]
        assert calls == [{k: c[k] for k in ("id", "name", "arguments")} for c in output.get("tool_calls", [])]
        assert len([e for e in events if e["event"] == "tool_call_end"]) == len(starts)
        assert [e["reason"] for e in events if e["event"] == "finish"] == [response["finish_reason"]]
        (final,) = [e["usage"] for e in events if e["event"] == "usage" and e["usage"]["completeness"] == "final"]
        assert (final["tokens_in"], final["tokens_out"]) == (9, 11)
        assert (response["usage"]["tokens_in"], response["usage"]["tokens_out"]) == (9, 11)
