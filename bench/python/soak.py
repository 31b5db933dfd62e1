"""Soak: many buffered calls and streams on one provider, with failures and cancellations.

    .venv/bin/python bench/python/soak.py [--calls 100000] [--streams 10000] [--tasks 64]

A keep-alive loopback server (several forked asyncio processes sharing one
listening socket) answers a recorded Chat Completions body, or a 50-event
SSE stream when the request streams, and fails about 5% of requests with a
500. 64 asyncio tasks share one provider handle; each operation is a
buffered call or (in the given proportion) a stream read to its end, and
about 2% of them are cancelled at a random point (a pending call's future
cancelled, a stream abandoned mid-way or its __anext__ cancelled).

Checks, printed at the end (exit status 1 when one fails):
- no error other than the expected ones: upstream_error 500 from the
  failing requests, circuit_open should five failures meet in a row, and
  the cancellations themselves;
- every completed call and every stream read to its usage event metered
  exactly once through a Gateway (meter_tokens with the returned usage);
  the Gateway keeps every event, so it is replaced every 5,000 events and
  the events of each are counted;
- resident memory sampled every 5,000 operations: the curve is printed and
  must be flat after warm-up (last sample within 10% + 8 MiB of the sample
  at 20% of the run);
- open file descriptors (they follow the pooled connections, up to one
  per task): the mean of the last third of the samples after warm-up at
  most 8 above the mean of the first third.
"""

import argparse
import asyncio
import collections
import json
import os
import pathlib
import random
import sys
import time

from chat_server import response, sse_stream, start_server, wants_stream

ROOT = pathlib.Path(__file__).resolve().parents[2]
BODY = (ROOT / "tests" / "fixtures" / "openai_chat" / "decode" / "body_text.response.json").read_bytes()
REQUEST = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]})
FAILURE_RATE = 0.05
CANCEL_RATE = 0.02
SAMPLE_EVERY = 5000
EVENTS_PER_GATEWAY = 5000


BUFFERED = response(200, BODY, b"application/json")
STREAMED = response(200, sse_stream(50), b"text/event-stream")
FAILED = response(500, b'{"error":{"message":"busy"}}', b"application/json")


def answer(body):
    if random.random() < FAILURE_RATE:
        return FAILED
    return STREAMED if wants_stream(body) else BUFFERED


def resident_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class Soak:
    def __init__(self, provider, calls, streams):
        import korvel_gateway
        self.Gateway = korvel_gateway.Gateway
        self.KorvelProviderError = korvel_gateway.KorvelProviderError
        self.provider = provider
        self.plan = ["call"] * calls + ["stream"] * streams
        random.shuffle(self.plan)
        self.next = 0
        self.outcomes = collections.Counter()
        self.unexpected = []
        self.metered = 0          # meter_tokens calls made
        self.counted = 0          # events found in the replaced Gateways
        self.gateway = self.new_gateway()
        self.samples = []         # (operations done, resident KiB, open fds)
        self.done = 0

    def new_gateway(self):
        gw = self.Gateway()
        gw.add_virtual_key("vk", "soak", "bench")
        return gw

    def meter(self, usage):
        self.gateway.meter_tokens("vk", "openai", "gpt-4o", usage["tokens_in"], usage["tokens_out"])
        self.metered += 1
        if self.metered % EVENTS_PER_GATEWAY == 0:
            self.counted += len(self.gateway.events())
            self.gateway = self.new_gateway()

    def provider_error(self, caught, what):
        doc = json.loads(caught.args[0])
        expected = (doc["code"] == "upstream_error" and doc.get("http_status") == 500) or doc["code"] == "circuit_open"
        self.outcomes[f"{what} {doc['code']}"] += 1
        if not expected:
            self.unexpected.append(doc)

    async def call(self):
        future = self.provider.complete_json(REQUEST)
        cancel = random.random() < CANCEL_RATE
        if cancel:
            asyncio.get_running_loop().call_later(random.random() * 0.002, future.cancel)
        try:
            text = await future
        except asyncio.CancelledError:
            self.outcomes["call cancelled"] += 1
            return
        except self.KorvelProviderError as caught:
            self.provider_error(caught, "call")
            return
        self.outcomes["call completed" + (" (cancel came too late)" if cancel else "")] += 1
        self.meter(json.loads(text)["usage"])

    async def stream(self):
        iterator = self.provider.stream_json(REQUEST)
        cut = random.randrange(50) if random.random() < CANCEL_RATE else None
        seen = 0
        try:
            while True:
                if cut is not None and seen == cut:
                    if random.random() < 0.5:
                        pending = asyncio.ensure_future(iterator.__anext__())
                        await asyncio.sleep(0)
                        pending.cancel()
                        try:
                            await pending
                        except (asyncio.CancelledError, StopAsyncIteration, self.KorvelProviderError):
                            pass
                    self.outcomes["stream abandoned"] += 1
                    return  # the iterator is dropped here
                try:
                    event = json.loads(await iterator.__anext__())
                except StopAsyncIteration:
                    break
                seen += 1
                if event["event"] == "usage" and event["usage"]["completeness"] == "final":
                    self.meter(event["usage"])
                    self.outcomes["stream completed"] += 1
        except self.KorvelProviderError as caught:
            self.provider_error(caught, "stream")

    async def worker(self):
        while self.next < len(self.plan):
            kind = self.plan[self.next]
            self.next += 1
            await (self.call() if kind == "call" else self.stream())
            self.done += 1
            if self.done % SAMPLE_EVERY == 0:
                self.samples.append((self.done, resident_kib(), open_fds()))

    async def run(self, tasks):
        self.samples.append((0, resident_kib(), open_fds()))
        await asyncio.gather(*(self.worker() for _ in range(tasks)))
        self.counted += len(self.gateway.events())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--streams", type=int, default=10000)
    parser.add_argument("--tasks", type=int, default=64)
    parser.add_argument("--server-processes", type=int, default=3)
    args = parser.parse_args()

    url, children = start_server(args.server_processes, answer)
    import korvel_gateway
    provider = korvel_gateway.ProviderRuntime().openai_compat("soak", url, "k")
    soak = Soak(provider, args.calls, args.streams)
    started = time.perf_counter()
    asyncio.run(soak.run(args.tasks))
    elapsed = time.perf_counter() - started
    for pid in children:
        os.kill(pid, 9)
        os.waitpid(pid, 0)

    print(f"{args.calls:,} calls and {args.streams:,} streams from {args.tasks} tasks in {elapsed:.1f} s "
          f"({(args.calls + args.streams) / elapsed:,.0f} operations/s)")
    for name, count in sorted(soak.outcomes.items()):
        print(f"  {name}: {count:,}")
    completed = sum(c for n, c in soak.outcomes.items() if n.startswith("call completed") or n == "stream completed")
    print(f"metered {soak.metered:,}; events counted in the Gateways {soak.counted:,}; completed {completed:,}")
    print("resident memory (MiB) and open descriptors every %d operations:" % SAMPLE_EVERY)
    for done, kib, fds in soak.samples:
        print(f"  {done:>7,}  {kib / 1024:7.1f}  {fds}")

    failures = []
    if soak.unexpected:
        failures.append(f"unexpected errors: {soak.unexpected[:5]}")
    if not soak.metered == soak.counted == completed:
        failures.append("metering count differs from completed operations")
    if len(soak.samples) < 3:
        failures.append(f"too few samples to judge growth: run at least {3 * SAMPLE_EVERY:,} operations")
        print("\n".join(failures))
        sys.exit(1)
    warm = soak.samples[max(1, len(soak.samples) // 5)]
    last = soak.samples[-1]
    if last[1] > warm[1] * 1.10 + 8 * 1024:
        failures.append(f"resident memory grew after warm-up: {warm[1]} KiB -> {last[1]} KiB")
    # Descriptors follow the pooled connections, which come and go by a dozen or so: compare means.
    after_warm = [fds for _, _, fds in soak.samples[max(1, len(soak.samples) // 5):]]
    third = max(1, len(after_warm) // 3)
    early, late = sum(after_warm[:third]) / third, sum(after_warm[-third:]) / third
    if late > early + 8:
        failures.append(f"open descriptors grew after warm-up: mean {early:.0f} -> {late:.0f}")
    print("\n".join(failures) if failures else "all checks passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
