"""An interpreter that exits with provider calls and streams in flight never aborts or hangs."""

import json
import subprocess
import sys
import textwrap

import pytest

from conftest import body
from provider_server import ProviderServer, json_answer
from test_streams import long_stream

CHILD = textwrap.dedent(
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
        answer = json_answer(body("openai_chat/body_text.json"), delay=0.002)
        stream = long_stream(2000, chunk_delay=0.001)
        # Answers alternate so that buffered calls and streams are both in flight.
        server.answer(*([answer] * 16 + [stream] * 4) * 40)
        for run in range(12):
            pause = (0.0, 0.005, 0.02, 0.05)[run % 4]
            child = subprocess.run([sys.executable, "-c", CHILD, server.url, str(pause), ending],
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
        server.answer(json_answer(body("openai_chat/body_text.json")))
        child = subprocess.run([sys.executable, "-c", ATEXIT_CHILD, server.url, loop],
                               capture_output=True, text=True, timeout=30)
        assert child.returncode == 0, child.stderr
        assert child.stdout == ("first: chatcmpl-ABfvaueLEMLNYbT8YzpJxsmiQ6HSY\n"
                                "at exit: chatcmpl-ABfvaueLEMLNYbT8YzpJxsmiQ6HSY\n")
