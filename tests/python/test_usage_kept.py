"""Usage is never lost on a stream, for every family, seen from Python.

A stream read to the end yields its usage; a stream the upstream cuts (an
RST) after its usage went by still yields that usage before the error; a
stream the caller drops mid-way releases its connection.
"""

import asyncio
import gc
import json
import time

import pytest

from conftest import sse_event as data
from korvel_gateway import KorvelProviderError, ProviderRuntime
from raw_server import RawServer

REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}], "max_output_tokens": 64})
RESET = {"code": "transport_error", "message": "transport error: request or response body error",
         "retryable": True}


def line(payload):
    return json.dumps(payload).encode() + b"\n"


CHAT_BASE = {"id": "c1", "object": "chat.completion.chunk", "model": "m"}
ANTHROPIC_START = {"type": "message_start", "message": {
    "id": "msg_1", "type": "message", "role": "assistant", "model": "m", "content": [], "stop_reason": None,
    "usage": {"input_tokens": 5, "output_tokens": 1}}}
GEMINI_PART = {"content": {"parts": [{"text": "hi"}], "role": "model"}, "index": 0}
RESPONSE = {"id": "resp_1", "object": "response", "model": "m", "status": "in_progress", "output": []}
DONE_RESPONSE = {**RESPONSE, "status": "completed", "output": [
    {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
     "content": [{"type": "output_text", "text": "hi", "annotations": []}]}],
    "usage": {"input_tokens": 5, "output_tokens": 7, "total_tokens": 12}}

# family: (factory arguments, content type, chunks, index of the first chunk after the one carrying
#          usage that ends the stream: the cut goes there)
FAMILIES = {
    "chat_completions": (
        dict(provider="openai", model="m", api_key="k"), "text/event-stream", [
            data({**CHAT_BASE, "choices": [{"index": 0, "delta": {"role": "assistant", "content": "hi"}}]}),
            data({**CHAT_BASE, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}),
            data({**CHAT_BASE, "choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 7}}),
            b"data: [DONE]\n\n"], 3),
    "anthropic": (
        dict(provider="anthropic", model="m", api_key="k"), "text/event-stream", [
            data(ANTHROPIC_START, "message_start"),
            data({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
                 "content_block_start"),
            data({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hi"}},
                 "content_block_delta"),
            data({"type": "content_block_stop", "index": 0}, "content_block_stop"),
            data({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                  "usage": {"output_tokens": 7}}, "message_delta"),
            data({"type": "message_stop"}, "message_stop")], 5),
    "gemini": (
        dict(provider="gemini", model="m", api_key="k"), "text/event-stream", [
            data({"candidates": [GEMINI_PART], "modelVersion": "m", "responseId": "r1",
                  "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 1, "totalTokenCount": 6}}),
            data({"candidates": [{**GEMINI_PART, "finishReason": "STOP"}], "modelVersion": "m", "responseId": "r1",
                  "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 7, "totalTokenCount": 12}})],
        2),
    "cohere": (
        dict(provider="cohere", model="m", api_key="k"), "text/event-stream", [
            data({"type": "message-start", "id": "x1", "delta": {"message": {"role": "assistant"}}}, "message-start"),
            data({"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": "hi"}}}},
                 "content-delta"),
            data({"type": "message-end", "delta": {"finish_reason": "COMPLETE", "usage": {
                "billed_units": {"input_tokens": 5, "output_tokens": 7},
                "tokens": {"input_tokens": 5, "output_tokens": 7}}}}, "message-end")], 3),
    "ollama": (
        dict(provider="ollama", model="m", api_key=""), "application/x-ndjson", [
            line({"model": "m", "created_at": "t0", "message": {"role": "assistant", "content": "hi"},
                  "done": False}),
            line({"model": "m", "created_at": "t1", "message": {"role": "assistant", "content": ""}, "done": True,
                  "done_reason": "stop", "prompt_eval_count": 5, "eval_count": 7})], 2),
    "responses": (
        dict(provider="openai", model="m", api_key="k", protocol="responses"), "text/event-stream", [
            data({"type": "response.created", "sequence_number": 0, "response": RESPONSE}, "response.created"),
            data({"type": "response.output_text.delta", "sequence_number": 1, "item_id": "msg_1", "output_index": 0,
                  "content_index": 0, "delta": "hi"}, "response.output_text.delta"),
            data({"type": "response.completed", "sequence_number": 2, "response": DONE_RESPONSE},
                 "response.completed")], 3),
}


def streamed(content_type, chunks, cut=None, hold=False):
    def behaviour(conn):
        conn.read_request()
        conn.send(f"HTTP/1.1 200 OK\r\ncontent-type: {content_type}\r\ntransfer-encoding: chunked\r\n\r\n".encode())
        for i, chunk in enumerate(chunks):
            if i == cut:
                conn.reset()
                return
            conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        if cut == len(chunks):
            conn.reset()
            return
        if hold:
            conn.wait_client_close()
            return
        conn.send(b"0\r\n\r\n")
    return behaviour


def provider_for(family, server):
    args, _, _, _ = FAMILIES[family]
    return ProviderRuntime().provider(**args, base_url=server.url)


async def read_all(iterator):
    events = []
    try:
        async for event in iterator:
            events.append(json.loads(event))
    except KorvelProviderError as caught:
        return events, json.loads(caught.args[0])
    return events, None


def usages(events):
    return [e["usage"] for e in events if e["event"] == "usage"]


def counts(usage):
    return usage["tokens_in"], usage["tokens_out"], usage["completeness"]


@pytest.mark.parametrize("family", FAMILIES)
def test_stream_read_to_the_end_yields_its_final_usage(family):
    _, content_type, chunks, _ = FAMILIES[family]
    with RawServer() as server:
        server.behave(streamed(content_type, chunks))
        events, error = asyncio.run(asyncio.wait_for(read_all(provider_for(family, server).stream_json(REQUEST)), 20))
    assert error is None
    finals = [u for u in usages(events) if u["completeness"] == "final"]
    assert [counts(u) for u in finals] == [(5, 7, "final")]
    assert finals[0]["outcome"] == "success"
    assert finals[0]["duration_source"] in ("boundary", "origin")


@pytest.mark.parametrize("family", list(FAMILIES))
def test_stream_cut_after_its_usage_still_yields_it_before_the_error(family):
    _, content_type, chunks, cut = FAMILIES[family]
    with RawServer() as server:
        server.behave(streamed(content_type, chunks, cut=cut))
        provider = provider_for(family, server)
        events, error = asyncio.run(asyncio.wait_for(read_all(provider.stream_json(REQUEST)), 20))
        assert error == {**RESET, "provider": provider.provider}
        seen = [counts(u) for u in usages(events) if u["completeness"] != "unavailable"]
        # The usage seen before the cut, as the decoder marks it: final when the payload carried it
        # as such (Chat Completions, Responses), partial when it was only the running snapshot.
        assert seen and seen[-1][:2] == (5, 7)
        assert seen[-1][2] == ("final" if family in ("chat_completions", "responses") else "partial")
        assert server.wait_all_closed()


@pytest.mark.parametrize("family", FAMILIES)
def test_dropped_stream_releases_its_connection(family):
    _, content_type, chunks, _ = FAMILIES[family]
    with RawServer() as server:
        server.behave(streamed(content_type, chunks[:1], hold=True))
        iterator = provider_for(family, server).stream_json(REQUEST)

        async def first():
            return json.loads(await asyncio.wait_for(iterator.__anext__(), 20))

        assert asyncio.run(first())["event"] == "response_start"
        assert server.open_connections() == 1
        del iterator
        gc.collect()
        assert server.wait_all_closed()
        assert server.client_closed == 1


def test_dropped_stream_of_an_upstream_sending_only_comments_releases_its_connection():
    # Comments re-arm the idle limit without making events: only the drop can end this stream.
    _, content_type, chunks, _ = FAMILIES["chat_completions"]

    def behaviour(conn):
        conn.read_request()
        conn.send(f"HTTP/1.1 200 OK\r\ncontent-type: {content_type}\r\ntransfer-encoding: chunked\r\n\r\n".encode())
        conn.send(b"%x\r\n%s\r\n" % (len(chunks[0]), chunks[0]))
        ping = b": ping\n\n"
        try:
            for _ in range(1500):
                conn.send(b"%x\r\n%s\r\n" % (len(ping), ping))
                if conn.wait_next(0.02, peek=False) == "closed":
                    return
        except OSError:
            return

    with RawServer() as server:
        server.behave(behaviour)
        provider = ProviderRuntime().provider("openai", "m", "k", base_url=server.url, stream_idle_timeout_secs=0.2)
        iterator = provider.stream_json(REQUEST)

        async def first():
            return json.loads(await asyncio.wait_for(iterator.__anext__(), 20))

        assert asyncio.run(first())["event"] == "response_start"
        time.sleep(0.5)  # longer than the idle limit: the comments keep the stream alive
        assert server.open_connections() == 1
        del iterator
        gc.collect()
        assert server.wait_all_closed(limit=5)


# Compatible services that put the counts so far in every chunk (vLLM and SGLang with continuous usage
# statistics, Gemini's compatible endpoint): a stream still has one final usage, the call's.
def counted(prompt, completion, **details):
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion, **details}


def chat(delta=None, finish=None, usage=None, choices=True):
    payload = {"id": "Q", "model": "g"}
    if choices:
        choice = {"index": 0, "delta": delta or {}}
        if finish:
            choice["finish_reason"] = finish
        payload["choices"] = [choice]
    else:
        payload["choices"] = []
    if usage is not None:
        payload["usage"] = usage
    return data(payload)


DONE = b"data: [DONE]\n\n"
RUNNING_COUNTS = [chat({"role": "assistant", "content": "1"}, usage=counted(9, 1)),
                  chat({"content": ", 2"}, usage=counted(9, 3)),
                  chat({"content": ", 3"}, finish="stop", usage=counted(9, 9))]
DETAILS = counted(9, 9, prompt_tokens_details={"cached_tokens": 4, "audio_tokens": 1},
                  completion_tokens_details={"reasoning_tokens": 3, "audio_tokens": 2})

# name, chunks, the final usage's (tokens_in, tokens_out)
ONE_FINAL = [
    ("running counts", RUNNING_COUNTS + [DONE], (9, 9)),
    ("running counts without [DONE]", RUNNING_COUNTS, (9, 9)),
    ("running counts, then a usage chunk", RUNNING_COUNTS[:2] + [
        chat({"content": ", 3"}, finish="stop"), chat(choices=False, usage=counted(9, 10)), DONE], (9, 10)),
    ("usage beside the finish and in a usage chunk", [
        chat({"role": "assistant", "content": "1"}), chat({}, finish="stop", usage=counted(9, 8)),
        chat(choices=False, usage=counted(9, 9)), DONE], (9, 9)),
]


class TestChatStreamWithRunningCounts:
    @pytest.mark.parametrize("name, chunks, expected", ONE_FINAL, ids=[row[0] for row in ONE_FINAL])
    def test_one_final_usage_with_the_calls_counts(self, name, chunks, expected):
        with RawServer() as server:
            server.behave(streamed("text/event-stream", chunks))
            events, error = asyncio.run(asyncio.wait_for(
                read_all(provider_for("chat_completions", server).stream_json(REQUEST)), 20))
        assert error is None
        finals = [u for u in usages(events) if u["completeness"] == "final"]
        assert [counts(u) for u in finals] == [(*expected, "final")]
        assert [u for u in usages(events) if u["completeness"] == "partial"] == []
        # The counts come once the stream is over: after its finish.
        assert [e["event"] for e in events][-2:] == ["finish", "usage"]

    def test_the_final_usage_carries_every_detail_of_the_last_counts(self):
        chunks = [chat({"role": "assistant", "content": "1"}, usage=counted(9, 1)),
                  chat({"content": ", 2"}, finish="stop", usage=DETAILS), DONE]
        with RawServer() as server:
            server.behave(streamed("text/event-stream", chunks))
            events, error = asyncio.run(asyncio.wait_for(
                read_all(provider_for("chat_completions", server).stream_json(REQUEST)), 20))
        assert error is None
        (final,) = [u for u in usages(events) if u["completeness"] == "final"]
        assert {k: final.get(k) for k in ("tokens_in", "tokens_out", "cache_read_tokens", "audio_input_tokens",
                                          "audio_output_tokens", "reasoning_tokens", "outcome")} == {
            "tokens_in": 5, "tokens_out": 9, "cache_read_tokens": 4, "audio_input_tokens": 1,
            "audio_output_tokens": 2, "reasoning_tokens": 3, "outcome": "success"}
        assert [e["event"] for e in events][-2:] == ["finish", "usage"]

    # name, chunks, where the upstream resets the connection, the usage events' counts before the error
    CUTS = [
        ("after a content chunk with running counts", RUNNING_COUNTS + [DONE], 2, [(9, 3, "partial")]),
        ("after the usage chunk", RUNNING_COUNTS[:2] + [
            chat({"content": ", 3"}, finish="stop"), chat(choices=False, usage=counted(9, 10)), DONE], 4,
         [(9, 10, "final")]),
    ]

    @pytest.mark.parametrize("name, chunks, cut, expected", CUTS, ids=[row[0] for row in CUTS])
    def test_a_stream_cut_before_its_end_has_no_final_from_running_counts(self, name, chunks, cut, expected):
        with RawServer() as server:
            server.behave(streamed("text/event-stream", chunks, cut=cut))
            provider = provider_for("chat_completions", server)
            events, error = asyncio.run(asyncio.wait_for(read_all(provider.stream_json(REQUEST)), 20))
        assert error == {**RESET, "provider": provider.provider}
        assert [counts(u) for u in usages(events) if u["completeness"] != "unavailable"] == expected

    # A body that ends cleanly before any finish_reason: the answer is not whole, so its counts so far are
    # only partial. The upstream closes the connection of a body without length, or ends a chunked one early.
    @pytest.mark.parametrize("framing", ["close-delimited", "chunked"])
    def test_a_body_ended_before_any_finish_has_only_partial_counts(self, framing):
        chunks = RUNNING_COUNTS[:2]

        def close_delimited(conn):
            conn.read_request()
            conn.send(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n")
            for chunk in chunks:
                conn.send(chunk)
            conn.sock.close()

        with RawServer() as server:
            server.behave(close_delimited if framing == "close-delimited" else streamed("text/event-stream", chunks))
            events, error = asyncio.run(asyncio.wait_for(
                read_all(provider_for("chat_completions", server).stream_json(REQUEST)), 20))
        assert error is None
        counted_events = [e for e in events if e["event"] != "usage" or e["usage"]["completeness"] != "unavailable"]
        assert [e["event"] for e in counted_events] == ["response_start", "text_delta", "text_delta", "usage"]
        (partial,) = usages(counted_events)
        assert counts(partial) == (9, 3, "partial")
        assert "outcome" not in partial
