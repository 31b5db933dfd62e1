"""A provider handle's keep-alive connections: reused, bounded once a burst is over, and
closed with the call that holds them.

Each case runs in a child process that owns the provider handle, so the
child's descriptor limit and its descriptor count are its own; the child
starts burst_server.py as a further process (holding a thousand sockets
there costs the child nothing) and reports what it saw as JSON.
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent

# The idle connections a provider handle keeps for reuse.
IDLE_LIMIT = 128

CHILD = textwrap.dedent(
    """
    import asyncio, collections, json, os, random, resource, subprocess, sys, time
    scenario, fd_limit, server_script, idle_limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(fd_limit, hard), hard))
    import korvel_gateway

    # The server runs as an ordinary interpreter, not under the child's preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    # The cancellation rounds meet the backlog of asyncio's servers, 100: a
    # burst's connection attempts beyond it wait in the handshake, so that
    # cancellations land on connects under way as well.
    backlog = "100" if scenario.startswith("cancelled") else "2048"
    server = subprocess.Popen([sys.executable, server_script, backlog], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    url = server.stdout.readline().strip()
    port = int(url.rsplit(":", 1)[1])

    def ask(command):
        server.stdin.write(command + "\\n")
        server.stdin.flush()
        return server.stdout.readline().strip()

    def descriptors():
        return os.listdir("/proc/self/fd")

    def established():
        # The socket inodes of this process's established connections to the server.
        inodes = set()
        for fd in descriptors():
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/net/tcp") as table:
            rows = [row.split() for row in table.readlines()[1:]]
        return {row[9] for row in rows if int(row[2].rsplit(":", 1)[1], 16) == port and row[3] == "01"
                and row[9] in inodes}

    def connections():
        return len(established())

    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
    provider = korvel_gateway.ProviderRuntime().openai_compat("p", url, "k", timeout_secs=600)

    async def one_stream():
        try:
            return " ".join([json.loads(event)["event"] async for event in provider.stream_json(request)])
        except korvel_gateway.KorvelProviderError as caught:
            return caught.args[0]

    async def one_call():
        try:
            return json.loads(await provider.complete_json(request))["finish_reason"]
        except korvel_gateway.KorvelProviderError as caught:
            return caught.args[0]

    async def cancelled_beside(kind, n, cancelled, rounds):
        # Rounds of n calls at once on the one handle, `cancelled` of them
        # cancelled at a moment spread over their first milliseconds, so
        # that cancellations land while connections open, requests go out
        # and answers come in. Reports how the others ended and how long
        # the slowest took.
        call = one_stream if kind == "stream" else one_call
        chooser = random.Random(n)
        loop = asyncio.get_running_loop()

        async def timed():
            started = time.monotonic()
            outcome = await call()
            return outcome, time.monotonic() - started

        report = []
        for _ in range(rounds):
            tasks = [asyncio.ensure_future(timed()) for _ in range(n)]
            for task in chooser.sample(tasks, cancelled):
                loop.call_later(chooser.uniform(0, 0.01), task.cancel)
            done = await asyncio.gather(*tasks, return_exceptions=True)
            kept = [d for d in done if not isinstance(d, asyncio.CancelledError)]
            report.append({"outcomes": sorted(collections.Counter(o for o, _ in kept).items()),
                           "answered": len(kept), "slowest": max(t for _, t in kept)})
        return report

    async def concurrent(n, each=1):
        async def loop():
            return [await one_stream() for _ in range(each)]
        return [outcome for outcomes in await asyncio.gather(*(loop() for _ in range(n))) for outcome in outcomes]

    def settled():
        # What the client keeps beyond its idle limit goes once it has had
        # no call for a moment: poll (bounded) for that.
        deadline = time.monotonic() + 10
        while connections() > idle_limit and time.monotonic() < deadline:
            time.sleep(0.01)
        return connections()

    def run(n, each=1):
        accepted = int(ask("accepted"))
        outcomes = asyncio.run(concurrent(n, each))
        return {"outcomes": sorted(collections.Counter(outcomes).items()),
                "opened": int(ask("accepted")) - accepted, "kept": settled(), "descriptors": len(descriptors())}

    def run_unsettled(n):
        accepted = int(ask("accepted"))
        outcomes = asyncio.run(concurrent(n))
        return {"outcomes": sorted(collections.Counter(outcomes).items()),
                "opened": int(ask("accepted")) - accepted, "connections": connections()}

    def closed_loop_call():
        # A call left pending in a loop that is closed: how long its
        # connection stays open once the next loop starts a call.
        ask("group 1000000")  # every answer held
        loop = asyncio.new_event_loop()

        async def start():
            pending = provider.complete_json(request)
            while not established():
                await asyncio.sleep(0.001)
            return pending

        pending = loop.run_until_complete(start())
        held = established()
        loop.close()

        async def next_call():
            call = provider.complete_json(request)
            started = time.monotonic()
            while held & established() and time.monotonic() - started < 10:
                await asyncio.sleep(0.01)
            call.cancel()
            return time.monotonic() - started

        return {"held": len(held), "closed_after": asyncio.run(next_call())}

    report = {"warm": run(1)}
    if scenario == "bursts":
        ask("group 900")
        report["first"] = run(900)
        report["second"] = run(900)
    elif scenario.startswith("back-to-back"):
        # Answered as they come, so each burst's calls land on the workers
        # in another way than the last's did.
        pause = float(scenario.split(":")[1])
        report["bursts"] = []
        for _ in range(4):
            report["bursts"].append(run_unsettled(900))
            time.sleep(pause)
    elif scenario == "exhausted":
        ask("delay 0.5")  # every stream of the burst in flight at once
        report["burst"] = run_unsettled(400)
        ask("delay 0")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        report["after"] = run_unsettled(1)
    elif scenario.startswith("cancelled"):
        kind, n, cancelled, rounds = scenario.split(":")[1:]
        report["rounds"] = asyncio.run(cancelled_beside(kind, int(n), int(cancelled), int(rounds)))
    elif scenario == "closed-loop":
        report["closed"] = closed_loop_call()
    elif scenario == "sequential":
        report["steady"] = run(1, 40)
    elif scenario.startswith("concurrent"):
        callers, each = map(int, scenario.split(":")[1:])
        report["steady"] = run(callers, each)
    server.stdin.close()
    server.wait()
    print(json.dumps(report))
    """
)

STREAM = "response_start usage text_delta text_delta finish usage"


def run_child(scenario, workers=None, fd_limit=1024):
    env = os.environ.copy()
    if workers is not None:
        env["KORVEL_WORKER_THREADS"] = str(workers)
    done = subprocess.run([sys.executable, "-c", CHILD, scenario, str(fd_limit), str(HERE / "burst_server.py"),
                           str(IDLE_LIMIT)], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


class TestConnections:
    # One worker has one connection pool; the default spreads calls over a
    # pool per worker.
    @pytest.mark.parametrize("workers", [1, None], ids=["one worker", "default workers"])
    def test_warm_bursts_under_a_small_descriptor_limit(self, workers):
        # Two bursts of 900 concurrent streams under the common limit of 1,024
        # descriptors: each completes, and once it is over no more than the
        # idle limit stays open.
        report = run_child("bursts", workers)
        warm, first, second = report["warm"], report["first"], report["second"]
        assert (warm["opened"], warm["kept"]) == (1, 1)
        for burst in (first, second):
            assert burst["outcomes"] == [[STREAM, 900]]
            assert burst["kept"] <= IDLE_LIMIT
        assert first["opened"] == 900 - warm["kept"]
        # Nothing but connections comes and goes between the bursts.
        assert second["descriptors"] - second["kept"] == first["descriptors"] - first["kept"]
        if workers == 1:
            # The second burst takes up every connection the first left idle.
            assert second["opened"] == 900 - first["kept"]

    @pytest.mark.parametrize("pause", [0, 0.5])
    def test_back_to_back_bursts_reuse_the_connections_left_idle(self, pause):
        # Four bursts of 900 streams with eight workers under a limit of 1,024
        # descriptors, each right after the last: a burst's calls take the
        # connections the last left idle, on whichever workers those are,
        # instead of opening more beside them.
        report = run_child(f"back-to-back:{pause}", workers=8)
        for burst in report["bursts"]:
            assert burst["outcomes"] == [[STREAM, 900]]
        # Opened beside the idle ones, the connections of the later bursts
        # would run the process out of descriptors only now and then; what
        # shows every time is that they were opened.
        assert [burst["opened"] <= 8 for burst in report["bursts"][1:]] == [True] * 3, report["bursts"]

    def test_running_out_of_descriptors_leaves_the_circuit_breaker_closed(self):
        # 400 streams at once under a limit of 256 descriptors: the calls
        # whose connection finds no descriptor fail as transport errors, but
        # the upstream did not fail them, so the handle serves the moment the
        # limit is raised.
        # Eight workers: on a machine with many processors the default
        # worker count alone could take more descriptors than the limit.
        report = run_child("exhausted", workers=8, fd_limit=256)
        outcomes = dict((outcome, count) for outcome, count in report["burst"]["outcomes"])
        failures = {outcome: count for outcome, count in outcomes.items() if outcome != STREAM}
        assert failures and outcomes.get(STREAM, 0) > 0
        for outcome in failures:
            error = json.loads(outcome)
            assert error["code"] == "transport_error"
            assert error["message"].startswith("transport error: error sending request")
        assert report["after"]["outcomes"] == [[STREAM, 1]]

    @pytest.mark.parametrize(
        "kind, calls, cancelled, rounds, workers",
        [("buffered", 400, 40, 6, 1), ("stream", 600, 300, 4, 1), ("stream", 900, 450, 4, 8)],
        ids=["buffered, one worker", "streams, one worker", "streams, eight workers"],
    )
    def test_calls_beside_cancelled_ones_are_answered_at_once(self, kind, calls, cancelled, rounds, workers):
        # Every answer comes at once. A connection whose readiness is lost
        # (a watch left on a descriptor number that a cancelled connect gave
        # back) is read only when libcurl's connect timer runs, 10 s on.
        report = run_child(f"cancelled:{kind}:{calls}:{cancelled}:{rounds}", workers, fd_limit=4096)
        expected = STREAM if kind == "stream" else "stop"
        for number, outcome in enumerate(report["rounds"]):
            assert outcome["outcomes"] == [[expected, outcome["answered"]]], number
            assert outcome["answered"] >= calls - cancelled
            assert outcome["slowest"] < 2, (number, outcome)

    def test_a_call_left_in_a_closed_loop_gives_up_its_connection(self):
        # Its timeout is ten minutes, but once the next loop starts a call the
        # pending one is cancelled and its exchange ends.
        report = run_child("closed-loop")
        assert report["closed"]["held"] == 1
        assert report["closed"]["closed_after"] < 5

    def test_sequential_calls_share_one_connection(self):
        report = run_child("sequential", workers=1)
        assert report["steady"]["outcomes"] == [[STREAM, 40]]
        assert (report["warm"]["opened"], report["steady"]["opened"], report["steady"]["kept"]) == (1, 0, 1)

    def test_steady_concurrency_keeps_its_connections(self):
        # 32 callers with eight streams each: connections are opened as the
        # concurrency first builds up, never again per call.
        report = run_child("concurrent:32:8", workers=1)
        assert report["steady"]["outcomes"] == [[STREAM, 256]]
        assert report["warm"]["opened"] + report["steady"]["opened"] <= 32
