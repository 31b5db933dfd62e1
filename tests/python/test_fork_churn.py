"""A child forked while workers open and close connections starts with no copy of them.

Each round gives a fresh provider handle a burst of calls, which opens new
connections (and, where the server closes after each answer, closes them
again), while a thread forks at a random moment of it. The child reports
the Internet sockets it holds before doing anything else and lives on until
the parent has closed its own connections and asked the server how many are
still open: a copy in the child keeps its connection open there.

The rounds run in a fresh interpreter with burst_server.py as a process of
its own, and are left out of the AddressSanitizer lane: GCC 12's sanitizer
can hang a child forked while a worker thread is starting (test_fork.py).
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent

ROUNDS = 400
CALLS = 64  # per burst: a fresh handle opens a connection for each
WORKERS = 4

SCRIPT = textwrap.dedent(
    """
    import asyncio, gc, json, os, random, select, signal, socket, subprocess, sys, threading, time
    server_script, mode, rounds, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    import korvel_gateway

    # The server runs as an ordinary interpreter, not under this one's preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    server = subprocess.Popen([sys.executable, server_script], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    url = server.stdout.readline().strip()
    if mode == "close":
        server.stdin.write("closing\\n")  # each answer closes its connection
        server.stdin.flush()
        assert server.stdout.readline().strip() == "ok"

    def open_at_server():
        server.stdin.write("open\\n")
        server.stdin.flush()
        return int(server.stdout.readline())

    def wait_until(condition, limit=60):
        # A hang guard only: each condition holds within moments when all is well.
        deadline = time.monotonic() + limit
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.01)
        return condition()

    def internet_sockets():
        held = []
        for name in os.listdir("/proc/self/fd"):
            try:
                sock = socket.socket(fileno=int(name))
            except OSError:
                continue  # not a socket (or the listing's own descriptor, gone)
            if sock.family in (socket.AF_INET, socket.AF_INET6):
                held.append(int(name))
            sock.detach()
        return held

    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]})

    async def burst(provider):
        async def call():
            try:
                return json.loads(await provider.complete_json(request))["id"]
            except korvel_gateway.KorvelProviderError as caught:
                return caught.args[0]

        return await asyncio.gather(*(call() for _ in range(calls)))

    def read_report(fd):
        # One line; the child holds its end open while it lives.
        data = b""
        while not data.endswith(b"\\n") and select.select([fd], [], [], 60)[0]:
            part = os.read(fd, 4096)
            if not part:
                break
            data += part
        return json.loads(data) if data.endswith(b"\\n") else None

    own = internet_sockets()  # none: the server is reached through pipes
    report = {"own": own, "answers": {}, "child held": [], "open at server": [], "forks in burst": 0}

    def run_round(fork_within):
        provider = korvel_gateway.ProviderRuntime().openai_compat("p", url, "k")
        report_read, report_write = os.pipe()
        go_read, go_write = os.pipe()
        delay = random.uniform(0, fork_within) if fork_within is not None else None
        forked = {}

        def fork_at_random():
            time.sleep(delay)
            pid = os.fork()
            if pid == 0:
                held = [fd for fd in internet_sockets() if fd not in own]
                os.write(report_write, json.dumps(len(held)).encode() + b"\\n")
                os.read(go_read, 1)  # alive until the parent has asked the server
                os._exit(0)
            forked.update(pid=pid, at=time.monotonic())

        thread = threading.Thread(target=fork_at_random) if delay is not None else None
        start = time.monotonic()
        if thread:
            thread.start()
        answers = asyncio.run(burst(provider))
        end = time.monotonic()
        for answer in answers:
            report["answers"][answer] = report["answers"].get(answer, 0) + 1
        child_held = None
        if thread:
            thread.join()
            os.close(report_write)
            os.close(go_read)
            child_held = read_report(report_read)
            report["forks in burst"] += forked["at"] < end
        # The parent closes its connections while the child lives on.
        del provider
        gc.collect()
        wait_until(lambda: open_at_server() <= (child_held or 0))
        if thread:
            report["child held"].append(child_held)
            report["open at server"].append(open_at_server())
            os.write(go_write, b"x")
            if child_held is None:
                os.kill(forked["pid"], signal.SIGKILL)  # it never reported: a hang
            for fd in (go_write, report_read):
                os.close(fd)
            os.waitpid(forked["pid"], 0)
            assert wait_until(lambda: open_at_server() == 0), "the connections stayed open after the child ended"
        return end - start

    # A first burst without a fork starts the workers and tells how long a burst takes.
    duration = run_round(None)
    for _ in range(rounds):
        duration = run_round(duration)
    server.stdin.close()
    server.wait()
    print(json.dumps(report))
    """
)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="GCC 12's AddressSanitizer can hang a child forked while a worker starts")
@pytest.mark.parametrize("mode", ["keep", "close"])
def test_no_child_forked_amid_a_burst_starts_with_a_parent_connection(mode):
    env = dict(os.environ, KORVEL_WORKER_THREADS=str(WORKERS))
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(HERE / "burst_server.py"), mode, str(ROUNDS), str(CALLS)],
                          capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["own"] == []
    assert report["answers"] == {"c1": CALLS * (ROUNDS + 1)}
    kept = [(i, held) for i, held in enumerate(report["child held"]) if held != 0]
    assert kept == [], f"{len(kept)} of {ROUNDS} children started with copies of the parent's connections"
    assert report["open at server"] == [0] * ROUNDS
    # Most forks land inside their burst (each is drawn within the length of
    # the burst before); the rest fork beside idle connections or none.
    assert report["forks in burst"] > ROUNDS // 4
