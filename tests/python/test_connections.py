"""A provider handle's keep-alive connections: reused, bounded once a burst is over, and
closed with the call that holds them; and calls that find no file descriptor left.

Each case runs in a child process that owns the provider handle, so the
child's descriptor limit and its descriptor count are its own; the child
starts burst_server.py as a further process (holding a thousand sockets
there costs the child nothing) and reports what it saw as JSON.
"""

import json
import os
import pathlib
import socket
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent

# The idle connections a provider handle keeps for reuse.
IDLE_LIMIT = 128

# The python-asan lane preloads AddressSanitizer's runtime.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

CHILD = textwrap.dedent(
    """
    import asyncio, bisect, collections, json, os, random, resource, subprocess, sys, time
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

    async def one_stream(body=request, progress=None):
        # progress: a list that gets the time.monotonic() of each event
        try:
            events = []
            async for event in provider.stream_json(body):
                events.append(json.loads(event)["event"])
                if progress is not None:
                    progress.append(time.monotonic())
            return " ".join(events)
        except korvel_gateway.KorvelProviderError as caught:
            return caught.args[0]

    async def cancelled_beside(kind, n, cancelled, rounds):
        # Rounds of n calls at once on the one handle, `cancelled` of them
        # cancelled at a moment spread over their first milliseconds, so
        # that cancellations land while connections open, requests go out
        # and answers come in. Reports how the others ended, how long the
        # slowest took, and the longest stall: the longest time a call that
        # could be answered waited while nothing moved (no call started, no
        # connection was accepted, no request arrived, no event or end of a
        # call came). A call can be answered from its start, or from the
        # server's accept of the connection opened for it: a connection
        # attempt that the full accept queue dropped is tried again a second
        # later, then two seconds after that. A busy worker or machine makes
        # the calls slow, not still. "unseen": answered calls whose request
        # the server has no record of (a stall of theirs counts from their
        # start).
        chooser = random.Random(n)
        loop = asyncio.get_running_loop()

        async def timed(tag, progress):
            started = time.monotonic()
            progress.append(started)
            ended = await one_call(kind, json.dumps({"model": "m", "messages": [{"role": "user", "content": tag}]}),
                                   progress)
            progress.append(time.monotonic())
            return str(ended), tag, started, progress[-1]

        report = []
        for number in range(rounds):
            progress = []
            tasks = [asyncio.ensure_future(timed(f"{number}.{i}", progress)) for i in range(n)]
            for task in chooser.sample(tasks, cancelled):
                loop.call_later(chooser.uniform(0, 0.01), task.cancel)
            done = await asyncio.gather(*tasks, return_exceptions=True)
            kept = [d for d in done if not isinstance(d, asyncio.CancelledError)]
            stamps = json.loads(ask("stamps"))
            accepted = stamps["accepted"]
            progress = sorted(progress + stamps["moments"])
            stall = 0.0
            for _, tag, started, ended in kept:
                since = max(started, accepted.get(tag, started))
                for moment in progress[bisect.bisect_right(progress, since):]:
                    stall = max(stall, moment - since)
                    if moment >= ended:
                        break
                    since = moment
            report.append({"outcomes": sorted(collections.Counter(o for o, *_ in kept).items()),
                           "answered": len(kept), "unseen": sum(tag not in accepted for _, tag, *_ in kept),
                           "slowest": max(ended - started for _, _, started, ended in kept), "stall": stall})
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
        # "idle": the connections open at the start (none in use), "unused": those of
        # them still open at the end that took no request meanwhile.
        accepted, idle = int(ask("accepted")), int(ask("mark"))
        outcomes = asyncio.run(concurrent(n))
        return {"outcomes": sorted(collections.Counter(outcomes).items()),
                "opened": int(ask("accepted")) - accepted, "idle": idle, "unused": int(ask("unused")),
                "connections": connections()}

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

    class descriptors_taken:
        # Every descriptor left below the child's limit but `left`, taken until the block ends.
        def __init__(self, left=0):
            self.left = left

        def __enter__(self):
            self.taken = []
            try:
                while True:
                    self.taken.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass
            for _ in range(min(self.left, len(self.taken))):
                os.close(self.taken.pop())

        def __exit__(self, *exc):
            for fd in self.taken:
                os.close(fd)

    async def outcome(awaitable):
        try:
            text = await awaitable
        except korvel_gateway.KorvelProviderError as caught:
            return json.loads(caught.args[0])
        except StopAsyncIteration:
            return "StopAsyncIteration"
        return json.loads(text)["event" if text.startswith('{"event"') else "finish_reason"]

    async def one_call(kind, body=request, progress=None):
        if kind == "buffered":
            return await outcome(provider.complete_json(body))
        return await one_stream(body, progress)

    async def short_call(kind, stream=None):
        # A call, or a stream's first read, made and awaited while no descriptor is left;
        # for a stream, then the next read.
        with descriptors_taken():
            if kind == "buffered":
                awaitable = provider.complete_json(request)
            else:
                stream = stream or provider.stream_json(request)
                awaitable = stream.__anext__()
            outcomes = [await outcome(awaitable)]
        if kind == "stream":
            outcomes.append(await outcome(stream.__anext__()))
        return outcomes

    def io_drivers():
        count = 0
        for fd in descriptors():
            try:
                count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventpoll]"
            except OSError:
                pass
        return count

    async def wait_for_requests(n):
        while int(ask("requests")) < n:
            await asyncio.sleep(0.01)

    async def beside_held_calls(kind, short):
        # 32 buffered calls held by the server fill the first worker's share, so the next
        # call goes to the second worker, which waits for the first time (with short, while
        # no descriptor is left). That call's request releases them all.
        ask("group 33")
        sent = int(ask("requests"))
        drivers = io_drivers()
        held = [asyncio.ensure_future(provider.complete_json(request)) for _ in range(32)]
        await wait_for_requests(sent + 32)
        report = {}
        if short:
            # A task of the warm-up that a loaded machine has not ended yet still counts
            # on the first worker: then the last held call goes to the second worker,
            # which makes its I/O driver (an epoll descriptor) on its first wait.
            report["spilled"] = io_drivers() > drivers
            report["failed"] = await short_call(kind)
            report["sent"] = int(ask("requests")) - sent - 32
        report["after"] = await one_call(kind)
        report["held"] = sorted(set([await outcome(call) for call in held]))
        ask("group 1")
        return report

    async def first_call_of_the_loop(kind):
        # The loop has no call in flight, so the call made while no descriptor is left
        # must make the loop's hand-over.
        stream = None
        if kind == "stream":
            ask("delay 0.5")  # the first read waits for the answer
            opened = int(ask("requests"))
            stream = provider.stream_json(request)
            await wait_for_requests(opened + 1)
        sent = int(ask("requests"))
        report = {"failed": await short_call(kind, stream), "sent": int(ask("requests")) - sent}
        ask("delay 0")
        report["same loop"] = await one_call(kind)
        return report

    def through_proxy(proxy, base_url):
        # A fresh handle whose http calls go through `proxy`.
        os.environ["HTTP_PROXY"] = proxy
        try:
            return korvel_gateway.ProviderRuntime().openai_compat("p", base_url, "k")
        finally:
            del os.environ["HTTP_PROXY"]

    async def by_name_without_descriptors(kind, host, route):
        # Seven calls one after another on a fresh handle that names the
        # server by a host name, while no descriptor is left, then one once
        # they are free. A call held by the server keeps the loop's hand-over
        # meanwhile, so that each call gets as far as the resolver. By route
        # "proxy" the server is the handle's proxy (it answers a request in
        # absolute form as any other), named so, and the upstream is a name
        # no resolver finds: only the proxy can answer.
        if route == "proxy":
            named = through_proxy(url.replace("127.0.0.1", host), "http://upstream.invalid")
        else:
            named = korvel_gateway.ProviderRuntime().openai_compat("p", url.replace("127.0.0.1", host), "k")

        async def call():
            if kind == "buffered":
                return await outcome(named.complete_json(request))
            try:
                return " ".join([json.loads(event)["event"] async for event in named.stream_json(request)])
            except korvel_gateway.KorvelProviderError as caught:
                return json.loads(caught.args[0])

        ask("group 2")
        sent = int(ask("requests"))
        held = asyncio.ensure_future(provider.complete_json(request))
        await wait_for_requests(sent + 1)
        with descriptors_taken():
            outcomes = [await call() for _ in range(7)]
        report = {"failed": outcomes, "after": await call(), "held": await outcome(held)}
        ask("group 1")
        return report

    async def refused_near_the_limit(left, route):
        # The server has stopped, so its port refuses. The first call, with descriptors
        # free, makes this loop's hand-over and drops the pooled connection that the
        # server closed (giving its descriptor back); five more follow with `left` free.
        # By route "unknown proxy" a fresh handle's calls go through a proxy whose name
        # is not found instead.
        handle = provider
        if route == "unknown proxy":
            handle = through_proxy(f"http://nowhere.invalid:{port}", url)
        outcomes = [await outcome(handle.complete_json(request))]
        with descriptors_taken(left):
            for _ in range(5):
                outcomes.append(await outcome(handle.complete_json(request)))
        return outcomes

    async def warm_the_paths():
        # Under UndefinedBehaviorSanitizer (the python-asan lane) an object of a type not
        # seen before is checked with a pipe, and reported as a false fault while no
        # descriptor is left: a buffered call goes first, beside the warm-up stream, and a
        # call cancelled in flight, whose task unwinds with an exception, as a stream
        # that ends early does.
        await one_call("buffered")
        ask("delay 10")
        sent = int(ask("requests"))
        cancelled = provider.complete_json(request)
        await wait_for_requests(sent + 1)
        cancelled.cancel()
        ask("delay 0")

    report = {"warm": run(1), "port": port}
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
    elif scenario.startswith("worker:"):
        kind = scenario.split(":")[1]
        asyncio.run(warm_the_paths())
        report["short"] = asyncio.run(beside_held_calls(kind, short=True))
        report["new loop"] = asyncio.run(beside_held_calls(kind, short=False))
    elif scenario.startswith("hand-over:"):
        kind = scenario.split(":")[1]
        asyncio.run(warm_the_paths())
        report["short"] = asyncio.run(first_call_of_the_loop(kind))
        report["new loop"] = asyncio.run(one_call(kind))
    elif scenario.startswith("by-name:"):
        kind, host, route = scenario.split(":")[1:]
        report["by name"] = asyncio.run(by_name_without_descriptors(kind, host, route))
    elif scenario.startswith("refused:"):
        server.stdin.close()
        server.wait()
        left, route = scenario.split(":")[1:]
        report["refused"] = asyncio.run(refused_near_the_limit(int(left), route))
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

# What a call gives when it succeeds: a buffered call its finish reason, a stream its events.
SUCCESS = {"buffered": "stop", "stream": STREAM}

# A call for whose runtime part no descriptor was left: the awaited call, or a stream's
# read and then the next one.
NO_DESCRIPTOR = {"code": "transport_error", "message": "transport error: no file descriptor was left for the call",
                 "retryable": True, "provider": "p"}
FAILED = {"buffered": [NO_DESCRIPTOR], "stream": [NO_DESCRIPTOR, "StopAsyncIteration"]}
CIRCUIT_OPEN = {"code": "circuit_open", "message": "circuit open (upstream failing)", "retryable": True,
                "http_status": 503, "provider": "p"}


def loopback_name():
    """A name the system resolver maps to 127.0.0.1, other than localhost (which libcurl answers itself)."""
    try:
        lines = pathlib.Path("/etc/hosts").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        fields = line.split("#")[0].split()
        for name in fields[1:] if fields[:1] == ["127.0.0.1"] else []:
            if name == "localhost" or name.endswith(".localhost"):
                continue
            try:
                if socket.gethostbyname(name) == "127.0.0.1":
                    return name
            except OSError:
                continue
    return None


def run_child(scenario, workers=None, fd_limit=1024):
    env = os.environ.copy()
    if workers is not None:
        env["KORVEL_WORKER_THREADS"] = str(workers)
    # A name no resolver finds ends in moments where no name server answers
    # too (glibc's resolver reads these options), not at the connect limit.
    env["RES_OPTIONS"] = "timeout:1 attempts:1"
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
        # shows in nearly every run is a burst that opens connections while
        # some of those the last one left idle take no call at all. A burst
        # may need more connections than were left idle (its calls overlap
        # more, or some were closed in between), and opens them once those
        # are taken. Under the sanitizers the calls of a burst are spread
        # out, and the workers race for each other's idle connections often
        # enough that a burst opens a few dozen beside unused ones: there
        # only the outcomes are checked.
        if not SANITIZED:
            assert [min(burst["opened"], burst["unused"]) <= 8 for burst in report["bursts"][1:]] == [True] * 3, \
                report["bursts"]

    def test_running_out_of_descriptors_leaves_the_circuit_breaker_closed(self):
        # 400 streams at once under a limit of 256 descriptors: the calls
        # whose connection finds no descriptor fail as transport errors that
        # say so (or, on a worker that had not waited yet, the call's start
        # does), but the upstream did not fail them, so the handle serves the
        # moment the limit is raised.
        # Eight workers: on a machine with many processors the default
        # worker count alone could take more descriptors than the limit.
        report = run_child("exhausted", workers=8, fd_limit=256)
        outcomes = dict((outcome, count) for outcome, count in report["burst"]["outcomes"])
        failures = {outcome: count for outcome, count in outcomes.items() if outcome != STREAM}
        assert failures and outcomes.get(STREAM, 0) > 0
        for outcome in failures:
            error = json.loads(outcome)
            assert error["code"] == "transport_error"
            assert error == NO_DESCRIPTOR or (
                error["message"].startswith("transport error: error sending request")
                and error["message"].endswith("): no file descriptor was left")), error
        assert report["after"]["outcomes"] == [[STREAM, 1]]

    @pytest.mark.parametrize(
        "kind, calls, cancelled, rounds, workers",
        [("buffered", 400, 40, 6, 1), ("stream", 600, 300, 4, 1), ("stream", 900, 450, 4, 8)],
        ids=["buffered, one worker", "streams, one worker", "streams, eight workers"],
    )
    def test_calls_beside_cancelled_ones_are_answered_at_once(self, kind, calls, cancelled, rounds, workers):
        # Every answer comes at once. A connection whose readiness is lost
        # (a watch left on a descriptor number that a cancelled connect gave
        # back) is read only when libcurl's connect timer runs, 10 s on: a
        # stall of some 8 to 10 s once every other call has ended. A slow or
        # busy machine spreads the calls out instead (under ASan on a loaded
        # machine the slowest took 2.7 s, the longest stall 0.4 s).
        report = run_child(f"cancelled:{kind}:{calls}:{cancelled}:{rounds}", workers, fd_limit=4096)
        expected = STREAM if kind == "stream" else "stop"
        for number, outcome in enumerate(report["rounds"]):
            assert outcome["outcomes"] == [[expected, outcome["answered"]]], number
            assert outcome["answered"] >= calls - cancelled
            assert outcome["unseen"] == 0, (number, outcome)
            assert outcome["stall"] < 3, (number, outcome)
    @pytest.mark.parametrize("kind", ["buffered", "stream"])
    def test_no_descriptor_for_an_unused_workers_driver_fails_only_that_call(self, kind):
        # Four workers, the first one's share taken by 32 held calls: the next call goes
        # to a worker that has never waited, and no descriptor is left for its I/O
        # driver. The call fails when awaited, as a transport error, and sends nothing;
        # once descriptors are free that worker serves, on the same loop and on a new one.
        # A run whose held calls spilled over to the second worker (the child tells) did
        # not set the scene: it runs again.
        for _ in range(3):
            report = run_child(f"worker:{kind}", workers=4)
            if not report["short"].pop("spilled"):
                break
        else:
            pytest.fail("in every run the held calls spilled over to a second worker")
        assert report["short"] == {"failed": FAILED[kind], "sent": 0, "after": SUCCESS[kind], "held": ["stop"]}
        assert report["new loop"] == {"after": SUCCESS[kind], "held": ["stop"]}

    @pytest.mark.parametrize("kind", ["buffered", "stream"])
    def test_no_descriptor_for_a_loops_hand_over_fails_only_that_call(self, kind):
        # A loop's first call in flight (a buffered call, or a stream's first read)
        # while no descriptor is left for the loop's hand-over: it fails when awaited,
        # as a transport error, and sends nothing; a stream ends there. Once
        # descriptors are free the same loop serves, and a new one.
        report = run_child(f"hand-over:{kind}", workers=1)
        assert report["short"] == {"failed": FAILED[kind], "sent": 0, "same loop": SUCCESS[kind]}
        assert report["new loop"] == SUCCESS[kind]

    @pytest.mark.parametrize("route", ["upstream", "proxy"])
    @pytest.mark.parametrize("kind", ["buffered", "stream"])
    def test_no_descriptor_for_the_resolver_leaves_the_circuit_breaker_closed(self, kind, route):
        # By a host name, of the upstream or of its proxy, the resolver needs
        # descriptors before the socket does. Seven calls fail for want of
        # them, none opens the breaker (five failures would), and the first
        # call once they are free is answered.
        host = loopback_name()
        if host is None:
            pytest.skip("no name for 127.0.0.1 in /etc/hosts")
        report = run_child(f"by-name:{kind}:{host}:{route}", workers=1)
        upstream = "http://upstream.invalid" if route == "proxy" else f"http://{host}:{report['port']}"
        failed = {"code": "transport_error", "retryable": True, "provider": "p",
                  "message": f"transport error: error sending request for url ({upstream}"
                             "/chat/completions): no file descriptor was left"}
        assert report["by name"] == {"failed": [failed] * 7, "after": SUCCESS[kind], "held": "stop"}

    @pytest.mark.parametrize(
        "route, left, short",
        [("direct", 2, False), ("direct", 4, False), ("direct", 6, False), ("direct", 0, True),
         ("unknown proxy", 6, False), ("unknown proxy", 2, True), ("unknown proxy", 0, True)],
    )
    def test_a_failed_connection_counts_unless_a_descriptor_for_it_cannot_be_made(self, route, left, short):
        # The upstream has stopped, or (route "unknown proxy") the proxy's name is not
        # found. With a few descriptors free the socket is made and the connection
        # refused, or the proxy's name looked up: each failure says what happened, without
        # the shortage words, and counts, so the sixth call finds the breaker open. With
        # none free the socket, or the resolver, cannot be made: after the first failure
        # the calls fail for want of a descriptor and do not count (five more would have
        # opened the breaker). A name not found while fewer than the resolver's three
        # descriptors are free is taken for a shortage too.
        report = run_child(f"refused:{left}:{route}", workers=1)
        failed = {"code": "transport_error", "retryable": True, "provider": "p",
                  "message": f"transport error: error sending request for url (http://127.0.0.1:{report['port']}"
                             "/chat/completions)"}
        no_descriptor = {**failed, "message": failed["message"] + ": no file descriptor was left"}
        assert report["refused"] == ([failed] + [no_descriptor] * 5 if short else [failed] * 5 + [CIRCUIT_OPEN])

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
