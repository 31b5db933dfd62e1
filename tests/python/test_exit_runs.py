"""Interpreter exit with calls, streams and Gateway sink writes in flight, repeated in fresh processes.

An interpreter that exits with provider calls and streams in flight never
aborts or hangs, and a call made from an atexit handler completes. Each run
of the long test starts a child that puts buffered calls and streams in flight on
one provider, meters into a Gateway sink from a second thread, and exits
while all of that is still going. No run may abort, hang, print a fatal
error, or leave a partial line in the sink. KORVEL_EXIT_RUNS sets the
number of runs (20 by default; the documented long run uses 200).
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import body
from provider_server import ProviderServer, json_answer
from test_streams import long_stream

RUNS = int(os.environ.get("KORVEL_EXIT_RUNS", "20"))

CHILD = textwrap.dedent(
    """
    import asyncio, gc, json, sys, threading
    import korvel_gateway

    url, sink, pause, ending = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
    provider = korvel_gateway.ProviderRuntime().openai_compat("p", url, "k")
    gateway = korvel_gateway.Gateway(sink)
    gateway.add_virtual_key("vk", "alice", "platform")
    metered = threading.Event()

    def meter_forever():
        i = 0
        while True:
            gateway.meter_tokens("vk", "openai", "m", i, 7)
            i += 1
            metered.set()

    threading.Thread(target=meter_forever, daemon=True).start()
    metered.wait()
    loop = asyncio.new_event_loop()

    async def start():
        calls = [provider.complete_json(request) for _ in range(16)]
        streams = [provider.stream_json(request) for _ in range(4)]
        pending = [s.__anext__() for s in streams]
        done = []
        for _ in range(3):
            done.append(gateway.meter("vk", "openai", "m", body_text))
        await asyncio.sleep(pause)
        return calls, streams, pending

    body_text = sys.stdin.read()
    kept = loop.run_until_complete(start())
    if ending == "closed":
        loop.close()
    elif ending == "cancelled":
        for f in kept[0] + kept[2]:
            f.cancel()
    elif ending == "dropped":
        for f in kept[0] + kept[2]:
            f.cancel()
        del kept
        gc.collect()
    print("exiting", flush=True)
    """
)


def test_exit_with_everything_in_flight(tmp_path):
    answer = json_answer(body("openai_chat/decode/body_text.response.json"), delay=0.002)
    stream = long_stream(2000, chunk_delay=0.001)
    endings = ("open", "closed", "cancelled", "dropped")
    failures = []
    with ProviderServer() as server:
        # Answers alternate so that buffered calls and streams are both in flight.
        server.answer(*([answer] * 16 + [stream] * 4) * (RUNS * 2 + 2))
        for run in range(RUNS):
            sink = tmp_path / f"sink{run}.jsonl"
            pause = (0.0, 0.005, 0.02, 0.05)[run % 5 % 4]
            ending = endings[run % 4]
            try:
                child = subprocess.run([sys.executable, "-c", CHILD, server.url, str(sink), str(pause), ending],
                                       input=body("openai_chat/decode/body_text.response.json"),
                                       capture_output=True, text=True, timeout=60)
            except subprocess.TimeoutExpired:
                failures.append((run, ending, "hang"))
                continue
            problems = []
            if child.returncode != 0:
                problems.append(f"exit status {child.returncode}")
            if child.stdout != "exiting\n":
                problems.append(f"stdout {child.stdout!r}")
            if "Fatal" in child.stderr or "Abort" in child.stderr or "Segmentation" in child.stderr:
                problems.append("fatal error")
            text = sink.read_text(encoding="utf-8") if sink.exists() else ""
            if not text.endswith("\n"):
                problems.append("partial last sink line")
            for line in text.splitlines():
                try:
                    json.loads(line)
                except ValueError:
                    problems.append(f"unreadable sink line {line[:80]!r}")
                    break
            if problems:
                failures.append((run, ending, problems, child.stderr[-2000:]))
    assert failures == []


CALLS_CHILD = textwrap.dedent(
    """
    import asyncio, json, sys
    import korvel_gateway

    url, pause, ending = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
    provider = korvel_gateway.ProviderRuntime().openai_compat("p", url, "k")
    loop = asyncio.new_event_loop()

    async def start():
        calls = [provider.complete_json(request) for _ in range(16)]
        streams = [provider.stream_json(request) for _ in range(4)]
        pending = [s.__anext__() for s in streams]
        await asyncio.sleep(pause)
        return calls, streams, pending

    kept = loop.run_until_complete(start())
    if ending == "closed":
        loop.close()
    elif ending == "cancelled":
        for f in kept[0] + kept[2]:
            f.cancel()
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize("ending", ["open", "closed", "cancelled"])
def test_exit_with_calls_and_streams_in_flight(ending):
    with ProviderServer() as server:
        answer = json_answer(body("openai_chat/decode/body_text.response.json"), delay=0.002)
        stream = long_stream(2000, chunk_delay=0.001)
        # Answers alternate so that buffered calls and streams are both in flight.
        server.answer(*([answer] * 16 + [stream] * 4) * 40)
        for run in range(12):
            pause = (0.0, 0.005, 0.02, 0.05)[run % 4]
            child = subprocess.run([sys.executable, "-c", CALLS_CHILD, server.url, str(pause), ending],
                                   capture_output=True, text=True, timeout=30)
            assert child.returncode == 0, child.stderr
            assert child.stdout == "exiting\n"
            assert "Fatal" not in child.stderr and "Abort" not in child.stderr, child.stderr


ATEXIT_CHILD = textwrap.dedent(
    """
    import asyncio, atexit, json, sys
    import korvel_gateway

    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
    provider = korvel_gateway.ProviderRuntime().openai_compat("p", sys.argv[1], "k")
    new_loop = asyncio.new_event_loop
    if sys.argv[2] == "uvloop":
        import uvloop
        new_loop = uvloop.new_event_loop

    def run(coroutine):
        with asyncio.Runner(loop_factory=new_loop) as runner:
            return runner.run(coroutine)

    async def call():
        return json.loads(await provider.complete_json(request))["id"]

    def at_exit():
        print("at exit:", run(call()), flush=True)

    atexit.register(at_exit)  # before the module's first call
    print("first:", run(call()), flush=True)
    """
)


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_a_call_made_from_an_atexit_handler_completes(loop):
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    with ProviderServer() as server:
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")))
        child = subprocess.run([sys.executable, "-c", ATEXIT_CHILD, server.url, loop],
                               capture_output=True, text=True, timeout=30)
        assert child.returncode == 0, child.stderr
        assert child.stdout == ("first: chatcmpl-ABfvaueLEMLNYbT8YzpJxsmiQ6HSY\n"
                                "at exit: chatcmpl-ABfvaueLEMLNYbT8YzpJxsmiQ6HSY\n")
