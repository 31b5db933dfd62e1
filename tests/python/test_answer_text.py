"""Provider answers whose strings are not valid UTF-8, for every family.

An answer carrying invalid UTF-8 (raw bytes, a truncated or overlong
sequence, an encoded surrogate) or an escaped lone surrogate in a string is
read with U+FFFD in place of each bad sequence: the call succeeds, the text
keeps the rest, the usage is kept, and every text returned is valid UTF-8.
Each family answers once buffered and once streamed, from a loopback server.
"""

import asyncio
import json

import pytest

from korvel_gateway import ProviderRuntime
from provider_server import Answer

REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}], "max_output_tokens": 64})

# Written into the answer in place of MARK (a JSON string holding the marker):
# raw bytes that are not UTF-8, or escapes of lone surrogates (a pair stays
# one character), each with the text Python's errors="replace" reads.
MARK = "@@text@@"
RAW = b"a\xff" b"b\xe2\x82" b"c\xc0\xaf" b"d\xed\xa0\x80" b"e\xf4\x90\x80\x80" b"f"
ESCAPES = b"f\\ud800" b"g\\udc00\\u0041" b"h\\ud83d\\ude00"
BAD = {
    "invalid UTF-8": (RAW, RAW.decode("utf-8", "replace")),
    "lone surrogates": (ESCAPES, "f\ufffdg\ufffdAh\U0001f600"),
}


def with_bad(chunks, bad):
    """The chunks with `bad` in place of the one marker they hold."""
    assert sum(chunk.count(MARK.encode()) for chunk in chunks) == 1
    return [chunk.replace(MARK.encode(), bad) for chunk in chunks]


def data(payload):
    return b"data: " + json.dumps(payload).encode() + b"\n\n"


def line(payload):
    return json.dumps(payload).encode() + b"\n"


CHAT_BASE = {"id": "c1", "object": "chat.completion.chunk", "model": "m"}
RESPONSE = {"id": "resp_1", "object": "response", "model": "m", "status": "in_progress", "output": []}
DONE_RESPONSE = {**RESPONSE, "status": "completed", "output": [
    {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
     "content": [{"type": "output_text", "text": MARK, "annotations": []}]}],
    "usage": {"input_tokens": 5, "output_tokens": 7, "total_tokens": 12}}
GEMINI_DONE = {"candidates": [{"content": {"parts": [{"text": MARK}], "role": "model"}, "index": 0,
                               "finishReason": "STOP"}],
               "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 7, "totalTokenCount": 12},
               "modelVersion": "m", "responseId": "r1"}
COHERE_USAGE = {"billed_units": {"input_tokens": 5, "output_tokens": 7}, "tokens": {"input_tokens": 5, "output_tokens": 7}}

# family: (factory arguments, buffered body, stream content type, stream chunks). Where a stream
# carries its usage on a line with text, the bad bytes are on that line.
FAMILIES = {
    "chat_completions": (
        dict(provider="openai", model="m", api_key="k"),
        {"id": "c1", "object": "chat.completion", "model": "m", "choices": [
            {"index": 0, "message": {"role": "assistant", "content": MARK}, "finish_reason": "stop"}],
         "usage": {"prompt_tokens": 5, "completion_tokens": 7}},
        "text/event-stream", [
            data({**CHAT_BASE, "choices": [{"index": 0, "delta": {"role": "assistant", "content": MARK}}],
                  "usage": None}),
            data({**CHAT_BASE, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}),
            data({**CHAT_BASE, "choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 7}}),
            b"data: [DONE]\n\n"]),
    "responses": (
        dict(provider="openai", model="m", api_key="k", protocol="responses"),
        DONE_RESPONSE,
        "text/event-stream", [
            data({"type": "response.created", "sequence_number": 0, "response": RESPONSE}),
            data({"type": "response.output_text.delta", "sequence_number": 1, "item_id": "msg_1", "output_index": 0,
                  "content_index": 0, "delta": MARK}),
            data({"type": "response.completed", "sequence_number": 2,
                   "response": {**DONE_RESPONSE, "output": []}})]),
    "anthropic": (
        dict(provider="anthropic", model="m", api_key="k"),
        {"id": "msg_1", "type": "message", "role": "assistant", "model": "m",
         "content": [{"type": "text", "text": MARK}], "stop_reason": "end_turn", "stop_sequence": None,
         "usage": {"input_tokens": 5, "output_tokens": 7}},
        "text/event-stream", [
            data({"type": "message_start", "message": {
                "id": "msg_1", "type": "message", "role": "assistant", "model": "m", "content": [],
                "stop_reason": None, "usage": {"input_tokens": 5, "output_tokens": 1}}}),
            data({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
            data({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": MARK}}),
            data({"type": "content_block_stop", "index": 0}),
            data({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                   "usage": {"output_tokens": 7}}),
            data({"type": "message_stop"})]),
    "gemini": (
        dict(provider="gemini", model="m", api_key="k"),
        GEMINI_DONE,
        "text/event-stream", [data(GEMINI_DONE)]),
    "cohere": (
        dict(provider="cohere", model="m", api_key="k"),
        {"id": "x1", "finish_reason": "COMPLETE",
         "message": {"role": "assistant", "content": [{"type": "text", "text": MARK}]}, "usage": COHERE_USAGE},
        "text/event-stream", [
            data({"type": "message-start", "id": "x1", "delta": {"message": {"role": "assistant"}}}),
            data({"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": MARK}}}}),
            data({"type": "message-end", "delta": {"finish_reason": "COMPLETE", "usage": COHERE_USAGE}})]),
    "ollama": (
        dict(provider="ollama", model="m", api_key=""),
        {"model": "m", "created_at": "t0", "message": {"role": "assistant", "content": MARK}, "done": True,
         "done_reason": "stop", "prompt_eval_count": 5, "eval_count": 7},
        "application/x-ndjson", [
            line({"model": "m", "created_at": "t0", "message": {"role": "assistant", "content": ""}, "done": False}),
            line({"model": "m", "created_at": "t1", "message": {"role": "assistant", "content": MARK}, "done": True,
                  "done_reason": "stop", "prompt_eval_count": 5, "eval_count": 7})]),
}


def handle(family, server):
    return ProviderRuntime().provider(**FAMILIES[family][0], base_url=server.url)


def output_text(document):
    content = document["output"]["content"]
    if isinstance(content, str):
        return content
    return "".join(part["text"] for part in content if part.get("type") == "text")


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("family", FAMILIES)
def test_buffered_answer_keeps_text_and_usage(server, family, bad):
    raw, text = BAD[bad]
    server.answer(Answer(body=json.dumps(FAMILIES[family][1]).encode().replace(MARK.encode(), raw),
                         headers={"content-type": "application/json"}))
    provider = handle(family, server)

    async def main():
        return await provider.complete_json(REQUEST)

    document = json.loads(asyncio.run(main()))
    assert output_text(document) == text
    usage = document["usage"]
    assert (usage["tokens_in"], usage["tokens_out"], usage["completeness"], usage["outcome"]) == \
        (5, 7, "final", "success")


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("family", FAMILIES)
def test_streamed_answer_keeps_text_and_usage(server, family, bad):
    raw, text = BAD[bad]
    _, _, content_type, chunks = FAMILIES[family]
    server.answer(Answer(chunks=with_bad(chunks, raw), headers={"content-type": content_type}))
    provider = handle(family, server)

    async def main():
        return [json.loads(event) async for event in provider.stream_json(REQUEST)]

    events = asyncio.run(main())
    assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == text
    assert [e["reason"] for e in events if e["event"] == "finish"] == ["stop"]
    usage = [e["usage"] for e in events if e["event"] == "usage"][-1]
    assert (usage["tokens_in"], usage["tokens_out"], usage["completeness"]) == (5, 7, "final")
