"""Calls in a child made by os.fork() after the parent has called, and the parent around the fork.

A child reports what it saw through a pipe and leaves with os._exit, so it
never runs the rest of the test session; a child that does not report within
CHILD_LIMIT seconds is killed and fails its test instead of hanging the suite.
"""

import asyncio
import json
import multiprocessing
import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import body
from korvel_gateway import ProviderRuntime
from provider_server import json_answer, sse_answer
from raw_server import RawServer, respond

REQUEST = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]})
BODY = "openai_chat/decode/body_text.response.json"
STREAM = "openai_chat/stream/text_gpt4o.sse"
CHILD_LIMIT = 30  # seconds
CALL_LIMIT = 10   # seconds, for a call inside a child
HERE = pathlib.Path(__file__).resolve().parent

# Python 3.12 and later warn on every fork of a process with threads, which
# these tests do on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


def compat(url):
    return ProviderRuntime().openai_compat("openai", url, "sk-test")


def answer_id(text):
    return json.loads(text)["id"]


async def buffered_and_streamed(provider):
    """The response id of one buffered call and the event kinds of one stream on `provider`."""
    text = await provider.complete_json(REQUEST)
    events = [event async for event in provider.stream_json(REQUEST)]
    return answer_id(text), [json.loads(event)["event"] for event in events]


def in_child(work):
    """Runs work() in a forked child and returns its value (JSON-able); fails when it raised or hung."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            report = {"value": work()}
            code = 0
        except BaseException as error:  # the child must reach os._exit whatever happens
            report = {"error": repr(error)}
        try:
            os.write(write_end, json.dumps(report).encode())
        finally:
            os._exit(code)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + CHILD_LIMIT
    try:
        while True:
            remaining = deadline - time.monotonic()
            readable, _, _ = select.select([read_end], [], [], max(remaining, 0))
            if not readable:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail(f"the child did not finish within {CHILD_LIMIT}s")
            part = os.read(read_end, 65536)
            if not part:
                break
            data += part
    finally:
        os.close(read_end)
    _, status = os.waitpid(pid, 0)
    report = json.loads(data)
    assert "error" not in report, report["error"]
    assert os.waitstatus_to_exitcode(status) == 0
    return report["value"]


async def complete(provider):
    return answer_id(await provider.complete_json(REQUEST))


def within_limit(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, CALL_LIMIT))


@pytest.mark.parametrize("handle", ["parent's", "new"])
def test_child_calls_and_streams_after_the_parent_called(server, handle):
    server.answer(json_answer(body(BODY)), json_answer(body(BODY)), sse_answer(STREAM),
                  json_answer(body(BODY)), sse_answer(STREAM))
    provider = compat(server.url)
    parent_id = within_limit(complete(provider))

    def child():
        used = provider if handle == "parent's" else compat(server.url)
        return within_limit(buffered_and_streamed(used))

    child_id, child_kinds = in_child(child)
    # The parent's handle works on after the fork and answers the same.
    assert (child_id, child_kinds) == within_limit(buffered_and_streamed(provider))
    assert child_id == parent_id
    assert child_kinds[-2:] == ["finish", "usage"]


# Module level: a fork pool's workers find it in the module they inherited.
_pool_provider = None


def _pool_call(_):
    return within_limit(complete(_pool_provider))


def test_fork_pool_workers_call_on_the_parent_handle(server):
    global _pool_provider
    server.answer(json_answer(body(BODY)))
    _pool_provider = compat(server.url)
    try:
        parent_id = within_limit(complete(_pool_provider))
        with multiprocessing.get_context("fork").Pool(2) as pool:
            ids = pool.map_async(_pool_call, range(4)).get(timeout=CHILD_LIMIT)
    finally:
        _pool_provider = None
    assert ids == [parent_id] * 4


def test_parent_call_in_flight_during_the_fork_completes():
    answer = body(BODY).encode()
    raw = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(answer), answer)
    arrived, gate = threading.Event(), threading.Event()

    def held(conn):
        # The parent's call: answered only once the child has run.
        if conn.read_request():
            arrived.set()
            gate.wait(CHILD_LIMIT)
            conn.send(raw)

    with RawServer() as server:
        server.behave(held, respond(200, answer, {"content-type": "application/json"}))
        provider = compat(server.url)
        loop = asyncio.new_event_loop()
        try:
            async def start():
                return provider.complete_json(REQUEST)

            in_flight = loop.run_until_complete(start())
            assert arrived.wait(CHILD_LIMIT)
            child_id = in_child(lambda: within_limit(complete(provider)))
            gate.set()
            parent_id = answer_id(loop.run_until_complete(asyncio.wait_for(in_flight, CALL_LIMIT)))
        finally:
            gate.set()
            loop.close()
    assert child_id == parent_id


# A fresh interpreter, so that the child may leave through sys.exit (and run
# the exit handlers) without running the test session on: the parent calls,
# forks, and reports how long the child took from the fork to its end.
EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, json, os, sys, time
    import korvel_gateway

    url, child_calls = sys.argv[1], sys.argv[2] == "call"
    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})
    provider = korvel_gateway.ProviderRuntime().openai_compat("p", url, "k")

    async def call():
        return await provider.complete_json(request)

    asyncio.run(call())
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        if child_calls:
            asyncio.run(asyncio.wait_for(call(), 10))
        os.write(write_end, b"exiting")
        sys.exit(0)
    os.close(write_end)
    assert os.read(read_end, 16) == b"exiting"
    exiting = time.monotonic()
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"exit_seconds": time.monotonic() - exiting, "code": os.waitstatus_to_exitcode(status)}))
    """
)


@pytest.mark.parametrize("child", ["call", "no call"])
def test_child_leaves_through_sys_exit_at_once(server, child):
    server.answer(json_answer(body(BODY)))
    env = os.environ.copy()
    if "libasan" in env.get("LD_PRELOAD", ""):
        # GCC 12's AddressSanitizer does not lock its allocator around fork(): a child
        # forked while a worker thread, just started by the first call, is still in the
        # sanitizer's thread start-up can inherit an allocator lock held and hang at its
        # first allocation (seen in 52 of 2,120 loaded runs here, and in a plain C
        # program). One worker leaves no thread starting at the fork.
        env["KORVEL_WORKER_THREADS"] = "1"
    run = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, server.url, child],
                         capture_output=True, text=True, timeout=CHILD_LIMIT, env=env)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["code"] == 0
    # A hang check, not a speed measure: waiting for workers that only the
    # parent has took the full 2 s exit limit of the runtime, while a child
    # that waits for none leaves in about 0.1 s (under ASan on a loaded
    # machine too).
    assert report["exit_seconds"] < 2


# A fresh interpreter under the common soft limit of 1,024 descriptors with
# eight workers, and burst_server.py as a process of its own: a burst of 900
# streams, forked from the main thread while the server holds all 900
# answers (so every connection of the burst is open at the fork, however
# slowly the machine runs), and answered once the child has reported. The
# child reports what it holds and how its calls end, and stays alive while
# the parent drops its handle and watches the server's side of the parent's
# connections.
BURST_FORK_SCRIPT = textwrap.dedent(
    """
    import asyncio, collections, gc, json, os, resource, select, signal, socket, subprocess, sys, tempfile, threading, time
    server_script = sys.argv[1]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    import korvel_gateway

    # The server runs as an ordinary interpreter, not under this one's preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    server = subprocess.Popen([sys.executable, server_script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=env)
    url = server.stdout.readline().strip()
    port = int(url.rsplit(":", 1)[1])

    def ask(command):
        server.stdin.write(command + "\\n")
        server.stdin.flush()
        return server.stdout.readline().strip()

    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    def tcp_rows():
        with open("/proc/net/tcp") as table:
            return [row.split() for row in table.readlines()[1:]]

    def row_port(address):
        return int(address.rsplit(":", 1)[1], 16)

    def connections():
        # This process's established connections to the server: descriptor by local port.
        by_inode = {}
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                by_inode[target[8:-1]] = int(fd)
        return {row_port(row[1]): by_inode[row[9]] for row in tcp_rows()
                if row_port(row[2]) == port and row[3] == "01" and row[9] in by_inode}

    def served(ports):
        # The connections from these client ports whose server side is still
        # established: the server has not seen the client's end close them.
        return sum(1 for row in tcp_rows()
                   if row_port(row[1]) == port and row[3] == "01" and row_port(row[2]) in ports)

    def wait_until(condition, limit=60):
        # A hang guard only: each condition holds within moments when all is well.
        deadline = time.monotonic() + limit
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.01)
        return condition()

    def identity(fd):
        try:
            st = os.fstat(fd)
        except OSError:
            return None
        return [st.st_dev, st.st_ino]

    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})

    def handle():
        return korvel_gateway.ProviderRuntime().openai_compat("p", url, "k", timeout_secs=600,
                                                              stream_idle_timeout_secs=600)

    async def one_stream(provider):
        try:
            return " ".join([json.loads(event)["event"] async for event in provider.stream_json(request)])
        except korvel_gateway.KorvelProviderError as caught:
            return caught.args[0]

    def streams(provider, n):
        async def calls():
            return await asyncio.gather(*(one_stream(provider) for _ in range(n)))

        return sorted(collections.Counter(asyncio.run(calls())).items())

    def burst(provider, n):
        ask(f"group {n}")  # every call of the burst has its exchange open at once
        return streams(provider, n)

    report = {}
    # A connection closes with its handle, and a file of the caller's takes
    # its number; beside it, a socket of the caller's.
    other = handle()
    report["other"] = asyncio.run(one_stream(other))
    [reused] = connections().values()
    del other
    gc.collect()
    assert wait_until(lambda: identity(reused) is None), "the dropped handle kept its connection"
    made, path = tempfile.mkstemp()
    os.unlink(path)
    os.dup2(made, reused)
    os.close(made)
    caller_socket, peer_socket = socket.socketpair()
    kept = {"file": (reused, identity(reused)), "socket": (caller_socket.fileno(), identity(caller_socket.fileno()))}
    report_read, report_write = os.pipe()
    go_read, go_write = os.pipe()

    provider = handle()
    ask("hold 900")
    outcome = {}
    runner = threading.Thread(target=lambda: outcome.update(burst=streams(provider, 900)))
    runner.start()
    report["held"] = int(ask("waiting 900"))
    parent_ports = set(connections())
    report["at fork"] = descriptors()
    pid = os.fork()
    if pid == 0:
        # The parent's burst is held until the child has reported: its
        # connections stay open meanwhile, so none of the child's can take
        # the client port of one the parent closed, which the server would
        # not tell apart.
        child = {"held": descriptors()}
        child["kept"] = {name: identity(fd) == expected for name, (fd, expected) in kept.items()}
        try:
            child["new"] = burst(handle(), 200)
            child["inherited"] = burst(provider, 200)
        except BaseException as error:
            child["error"] = repr(error)
        os.write(report_write, json.dumps(child).encode())
        os.close(report_write)
        os.read(go_read, 1)  # alive until the parent has closed its connections
        os._exit(0)
    os.close(report_write)
    report["parent connections"] = len(parent_ports)
    data = b""
    while select.select([report_read], [], [], 240)[0]:
        part = os.read(report_read, 65536)
        if not part:
            break
        data += part
    report["child"] = json.loads(data) if data else None
    report["released"] = int(ask("release"))
    runner.join()
    report["burst"] = outcome.get("burst")
    # The parent closes its connections while the child lives on.
    del provider
    gc.collect()
    wait_until(lambda: served(parent_ports) == 0)
    report["served after close"] = served(parent_ports)
    os.write(go_write, b"x")
    if report["child"] is None:
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    server.stdin.close()
    server.wait()
    print(json.dumps(report))
    """
)

STREAMED = "response_start usage text_delta text_delta finish usage"
WORKERS = 8


def test_a_child_forked_after_a_burst_releases_the_parents_connections():
    env = dict(os.environ, KORVEL_WORKER_THREADS=str(WORKERS))
    done = subprocess.run([sys.executable, "-c", BURST_FORK_SCRIPT, str(HERE / "burst_server.py")],
                          capture_output=True, text=True, timeout=400, env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["other"] == STREAMED
    assert report["burst"] == [[STREAMED, 900]]
    # The fork caught every connection of the burst open.
    assert report["held"] == report["released"] == report["parent connections"] == 900
    child = report["child"]
    assert child is not None, "the child did not report"
    # Whatever else the parent held stays (the workers' epoll, eventfd and
    # timerfd, each multi handle's wake-up pair, the event loop's own); the
    # copies of the parent's connections do not.
    assert child["held"] <= report["at fork"] - report["parent connections"], (child["held"], report["at fork"])
    assert child["kept"] == {"file": True, "socket": True}
    assert "error" not in child, child["error"]
    assert (child["new"], child["inherited"]) == ([[STREAMED, 200]], [[STREAMED, 200]])
    assert report["served after close"] == 0
