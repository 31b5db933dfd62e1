"""Interpreter exit with calls, streams and Gateway sink writes in flight, repeated in fresh processes.

Each run starts a child that puts buffered calls and streams in flight on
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
    answer = json_answer(body("openai_chat/body_text.json"), delay=0.002)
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
                                       input=body("openai_chat/body_text.json"), capture_output=True, text=True,
                                       timeout=60)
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
