"""Calls in a child made by os.fork() after the parent has called, and the parent around the fork.

A child reports what it saw through a pipe and leaves with os._exit, so it
never runs the rest of the test session; a child that does not report within
CHILD_LIMIT seconds is killed and fails its test instead of hanging the suite.
"""

import asyncio
import json
import multiprocessing
import os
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
    run = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, server.url, child],
                         capture_output=True, text=True, timeout=CHILD_LIMIT)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["code"] == 0
    # A hang check, not a speed measure: waiting for workers that only the
    # parent has took the full 2 s exit limit of the runtime, while a child
    # that waits for none leaves in about 0.1 s (under ASan on a loaded
    # machine too).
    assert report["exit_seconds"] < 2
