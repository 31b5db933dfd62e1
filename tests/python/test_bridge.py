"""The hand-over of finished calls to asyncio: each event loop kind, many loops, and what it leaves behind.

A finished call is queued for its caller's loop and the loop is woken through
a descriptor it watches only while it has calls in flight; these tests hold
that to the default loop and uvloop alike, and check that nothing (descriptor,
loop, context, value) outlives the loop that used it.
"""

import asyncio
import contextvars
import gc
import json
import os
import sys
import threading
import time
import weakref

import pytest

from conftest import body
from korvel_gateway import KorvelProviderError, ProviderRuntime
from provider_server import Answer, json_answer
from test_streams import long_stream

REQUEST = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]})
EXPECTED_TEXT = "I'm unable to provide real-time weather updates."
TRACE = contextvars.ContextVar("trace")
ROUNDS = 20
CALL_LIMIT = 10  # seconds: only a call that never gets its answer takes this long
# AddressSanitizer's quarantine holds a freed block back from the next
# allocation, so under it a new object never lands at a just-freed address.
REUSES_FREED_ADDRESSES = "libasan" not in os.environ.get("LD_PRELOAD", "")


def new_loop(kind):
    if kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def run(kind, coroutine):
    with asyncio.Runner(loop_factory=lambda: new_loop(kind)) as runner:
        return runner.run(coroutine)


def event_fds():
    """The open eventfd and epoll descriptors (the loops' and the bridge's; connections are sockets)."""
    kinds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            kinds.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return sorted(k for k in kinds if k.startswith("anon_inode:"))


def text_of(response_json):
    return json.loads(response_json)["output"]["content"][:len(EXPECTED_TEXT)]


async def complete(provider):
    return await provider.complete_json(REQUEST)


LOOPS = ["asyncio", "uvloop"]


@pytest.mark.parametrize("kind", LOOPS)
class TestLoopKinds:
    def test_calls_streams_errors_and_cancellation(self, server, kind):
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")), long_stream(50),
                      Answer(status=401, body=b'{"error": {"message": "bad key"}}'),
                      Answer(hold=True), json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = ProviderRuntime().openai_compat("openai", server.url, "sk-test", max_retries=0)

        async def main():
            first = await provider.complete_json(REQUEST)
            events = [json.loads(e) async for e in provider.stream_json(REQUEST)]
            with pytest.raises(KorvelProviderError):
                await provider.complete_json(REQUEST)
            held = asyncio.ensure_future(provider.complete_json(REQUEST))
            while len(server.requests) < 4:
                await asyncio.sleep(0.001)
            held.cancel()
            with pytest.raises(asyncio.CancelledError):
                await held
            server.released.set()
            return first, events, await provider.complete_json(REQUEST)

        first, events, last = run(kind, main())
        assert text_of(first) == EXPECTED_TEXT and text_of(last) == EXPECTED_TEXT
        # Every item in order: the deltas spell out the stream's text.
        assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == "".join(
            f"t{i} " for i in range(50))
        assert [e["event"] for e in events[-2:]] == ["finish", "usage"]

    def test_loops_in_threads_at_once(self, server, kind):
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = ProviderRuntime().openai_compat("openai", server.url, "sk-test")
        results, errors = [], []

        def thread_main():
            async def many():
                return await asyncio.gather(*(provider.complete_json(REQUEST) for _ in range(20)))
            try:
                results.extend(run(kind, many()))
            except BaseException as error:  # noqa: BLE001 - reported below
                errors.append(error)

        threads = [threading.Thread(target=thread_main) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert [text_of(r) for r in results] == [EXPECTED_TEXT] * 80

    def test_lone_calls_answered_late_at_once_and_joined(self, server, kind):
        # A loop's only call is picked up by polling for a short while, else
        # through the loop's descriptor: a call answered long after the poll
        # gave up, one answered at once, and a call joined by a second while
        # alone all get their answer, and the loop is left with nothing.
        answer = body("openai_chat/decode/body_text.response.json")
        server.answer(*[json_answer(answer, delay=0.05), json_answer(answer), json_answer(answer, delay=0.02),
                        json_answer(answer)] * 2)
        provider = ProviderRuntime().openai_compat("openai", server.url, "sk-test")

        async def main():
            late = await provider.complete_json(REQUEST)
            at_once = await provider.complete_json(REQUEST)
            alone = asyncio.ensure_future(provider.complete_json(REQUEST))
            await asyncio.sleep(0)
            joined = await provider.complete_json(REQUEST)
            return [late, at_once, await alone, joined]

        assert [text_of(r) for r in run(kind, main())] == [EXPECTED_TEXT] * 4
        gc.collect()
        fds = event_fds()  # the runtime's own are open from the first run on
        assert [text_of(r) for r in run(kind, main())] == [EXPECTED_TEXT] * 4
        gc.collect()
        assert event_fds() == fds

    def test_a_cancelled_calls_outcome_leaves_the_next_call_alone(self, server, kind):
        # A cancelled call's task still ends, and its outcome reaches the loop
        # after the call has left it. The call started just then often gets a
        # future at the cancelled one's freed address: it still gets its
        # answer.
        answer = body("openai_chat/decode/body_text.response.json")
        server.answer(*[Answer(hold=True), json_answer(answer)] * ROUNDS)
        provider = ProviderRuntime().openai_compat("openai", server.url, "sk-test", max_retries=0)

        async def main():
            texts, reused = [], 0
            for _ in range(ROUNDS):
                held = provider.complete_json(REQUEST)
                while len(server.requests) < 2 * len(texts) + 1:
                    await asyncio.sleep(0.001)
                address = id(held)
                held.cancel()
                del held
                await asyncio.sleep(0)  # the cancellation lets go of the call and its future
                following = provider.complete_json(REQUEST)
                reused += id(following) == address
                texts.append(text_of(await asyncio.wait_for(following, CALL_LIMIT)))
            return texts, reused

        texts, reused = run(kind, main())
        assert texts == [EXPECTED_TEXT] * ROUNDS
        if REUSES_FREED_ADDRESSES:
            assert reused > 0

    def test_repeated_runs_leave_nothing_behind(self, server, kind):
        # Each run makes calls, reads a stream partway and cancels a call;
        # afterwards its loop, its context's values and its descriptors are
        # all gone, over 200 runs.
        server.answer(*[json_answer(body("openai_chat/decode/body_text.response.json")), long_stream(20),
                        json_answer(body("openai_chat/decode/body_text.response.json"), delay=0.05)] * 202)
        provider = ProviderRuntime().openai_compat("openai", server.url, "sk-test")
        traced = object()
        loops = []

        async def main():
            loops.append(weakref.ref(asyncio.get_running_loop()))
            TRACE.set(traced)
            assert text_of(await provider.complete_json(REQUEST)) == EXPECTED_TEXT
            events = provider.stream_json(REQUEST)
            await events.__anext__()
            slow = asyncio.ensure_future(provider.complete_json(REQUEST))
            await asyncio.sleep(0)
            slow.cancel()
            await asyncio.gather(slow, return_exceptions=True)

        run(kind, main())
        gc.collect()
        fds, references = event_fds(), sys.getrefcount(traced)
        for _ in range(200):
            run(kind, main())
        gc.collect()
        assert event_fds() == fds
        assert sys.getrefcount(traced) == references
        assert [ref for ref in loops if ref() is not None] == []


def test_a_loop_closed_with_calls_in_flight_is_released_by_the_next_loop(server):
    server.answer(Answer(hold=True))
    provider = ProviderRuntime().openai_compat("openai", server.url, "sk-test")
    traced = object()
    gc.collect()
    fds, references = event_fds(), sys.getrefcount(traced)

    loop = asyncio.new_event_loop()
    closed = weakref.ref(loop)

    async def start():
        TRACE.set(traced)
        calls = [provider.complete_json(REQUEST) for _ in range(3)]
        while len(server.requests) < 3:
            await asyncio.sleep(0.001)
        return calls

    calls = loop.run_until_complete(start())
    loop.close()
    del loop, calls
    server.released.set()
    server.replace_answers(json_answer(body("openai_chat/decode/body_text.response.json")))
    assert text_of(asyncio.run(complete(provider))) == EXPECTED_TEXT
    gc.collect()
    assert closed() is None
    assert sys.getrefcount(traced) == references
    assert event_fds() == fds


@pytest.mark.parametrize("arrives", ["before", "after"], ids=["item in before the sweep", "item in after the sweep"])
def test_a_stream_read_cancelled_by_the_sweep_is_read_on_from_another_loop(server, arrives):
    # A read in flight when its loop is closed is cancelled by the next loop's
    # first call; the item it was waiting for, whether it had reached the
    # closed loop's queue or had not come yet, is the next loop's to read.
    server.answer(long_stream(6, chunk_delay=0.1))
    provider = ProviderRuntime().openai_compat("openai", server.url, "sk-test")

    def shape(event):
        usage = event.get("usage", {})
        return event["event"], event.get("delta"), usage.get("completeness"), usage.get("tokens_out")

    async def read_all():
        return [shape(json.loads(e)) async for e in provider.stream_json(REQUEST)]

    whole = asyncio.run(read_all())
    stream = provider.stream_json(REQUEST)
    loop = asyncio.new_event_loop()

    async def start():
        # The first chunk's events, then a read that waits for the second.
        first = [shape(json.loads(await stream.__anext__())) for _ in range(3)]
        pending = stream.__anext__()
        assert not pending.done()
        return first, pending

    first, pending = loop.run_until_complete(start())
    if arrives == "before":
        time.sleep(0.3)  # the item is queued for the stopped loop, unread
    loop.close()
    del pending

    async def read_on():
        return [shape(json.loads(e)) async for e in stream]

    assert first + asyncio.run(read_on()) == whole
