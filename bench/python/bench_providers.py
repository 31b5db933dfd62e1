"""Buffered and streamed provider calls through korvel_gateway next to Python HTTP clients.

Run with the installed wheel and the benchmark-only clients (aiohttp, httpx,
pycurl, openai) in the same environment:

    .venv/bin/python bench/python/bench_providers.py [--rounds 3] [--quick]

A keep-alive server (several forked asyncio processes sharing one listening
socket, answering every request from memory: a recorded Chat Completions
body, or a recorded-shape 200-event SSE stream when the request streams)
stands in for the provider. Every measurement runs in a fresh client
process, clients in a rotated order per round; the table shows medians over
the rounds and the spread (min-max). The server's own ceiling is printed
first (pycurl's multi handle at 64 connections, the fastest client here):
figures near it measure the server, not the client.

Targets: at 64 concurrent buffered calls at least 2x the raw aiohttp rate;
at concurrency 1 a p50 at most 2x pycurl's; the 200-event stream consumed
in at most 2x pycurl's time; import under 5 ms.
"""

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

from chat_server import response, sse_stream, start_server, wants_stream

ROOT = pathlib.Path(__file__).resolve().parents[2]
BODY = (ROOT / "tests" / "fixtures" / "openai_chat" / "body_text.json").read_bytes()
REQUEST = {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]}
CLIENTS = ["korvel", "aiohttp", "httpx", "pycurl", "openai"]


BUFFERED = response(200, BODY, b"application/json")
STREAMED = response(200, sse_stream(200, total_tokens=True), b"text/event-stream")


def answer(body):
    return STREAMED if wants_stream(body) else BUFFERED


# ---------------------------------------------------------------------------
# Clients (each run in a fresh process)


def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


async def run_buffered(call, concurrency, total):
    latencies = []
    remaining = total

    async def worker():
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            t0 = time.perf_counter()
            await call()
            latencies.append(time.perf_counter() - t0)

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return time.perf_counter() - start, latencies


def client_korvel(url):
    import korvel_gateway
    provider = korvel_gateway.ProviderRuntime().openai_compat("bench", url, "k")
    text = json.dumps(REQUEST)

    async def call():
        json.loads(await provider.complete_json(text))

    async def stream():
        return sum(1 for _ in [e async for e in provider.stream_json(text)])

    return call, stream, None


def client_aiohttp(url):
    import aiohttp
    state = {}
    body = json.dumps(REQUEST).encode()
    stream_body = json.dumps({**REQUEST, "stream": True}).encode()
    headers = {"authorization": "Bearer k", "content-type": "application/json"}

    async def session():
        if "s" not in state:
            state["s"] = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))
        return state["s"]

    async def call():
        async with (await session()).post(url + "/chat/completions", data=body, headers=headers) as r:
            json.loads(await r.read())

    async def stream():
        n = 0
        async with (await session()).post(url + "/chat/completions", data=stream_body, headers=headers) as r:
            async for line in r.content:
                if line.startswith(b"data: {"):
                    json.loads(line[6:])
                    n += 1
        return n

    return call, stream, lambda: state["s"].close() if "s" in state else None


def client_httpx(url):
    import httpx
    client = httpx.AsyncClient(limits=httpx.Limits(max_connections=1024, max_keepalive_connections=1024))
    headers = {"authorization": "Bearer k"}

    async def call():
        r = await client.post(url + "/chat/completions", json=REQUEST, headers=headers)
        json.loads(r.content)

    async def stream():
        n = 0
        async with client.stream("POST", url + "/chat/completions", json={**REQUEST, "stream": True},
                                 headers=headers) as r:
            async for line in r.aiter_lines():
                if line.startswith("data: {"):
                    json.loads(line[6:])
                    n += 1
        return n

    return call, stream, client.aclose


def client_openai(url):
    import openai
    client = openai.AsyncOpenAI(base_url=url, api_key="k", max_retries=0)

    async def call():
        await client.chat.completions.create(**REQUEST)

    async def stream():
        n = 0
        async for _ in await client.chat.completions.create(**REQUEST, stream=True):
            n += 1
        return n

    return call, stream, client.close


def pycurl_run(url, concurrency, total, streamed=False):
    """pycurl's multi handle: `concurrency` reused easy handles; returns (seconds, latencies)."""
    import io
    import pycurl
    body = json.dumps({**REQUEST, "stream": True} if streamed else REQUEST)
    multi = pycurl.CurlMulti()
    free, latencies, started = [], [], {}
    for _ in range(concurrency):
        easy = pycurl.Curl()
        easy.setopt(pycurl.URL, url + "/chat/completions")
        easy.setopt(pycurl.POSTFIELDS, body)
        easy.setopt(pycurl.HTTPHEADER, ["authorization: Bearer k", "content-type: application/json"])
        easy.setopt(pycurl.TCP_NODELAY, 1)
        free.append(easy)
    remaining, done = total, 0
    start = time.perf_counter()

    def launch():
        nonlocal remaining
        while free and remaining > 0:
            easy = free.pop()
            easy.buffer = io.BytesIO()
            easy.setopt(pycurl.WRITEDATA, easy.buffer)
            started[id(easy)] = time.perf_counter()
            multi.add_handle(easy)
            remaining -= 1

    launch()
    while done < total:
        while multi.perform()[0] == pycurl.E_CALL_MULTI_PERFORM:
            pass
        _, ok, failed = multi.info_read()
        for easy in ok:
            multi.remove_handle(easy)
            data = easy.buffer.getvalue()
            if streamed:
                for line in data.split(b"\n"):
                    if line.startswith(b"data: {"):
                        json.loads(line[6:])
            else:
                json.loads(data)
            latencies.append(time.perf_counter() - started[id(easy)])
            free.append(easy)
            done += 1
        for easy, _, message in failed:
            raise RuntimeError(message)
        launch()
        if done < total:
            multi.select(0.01)
    return time.perf_counter() - start, latencies


def measure(client, url, mode, concurrency, total):
    """Runs in the child: prints one JSON line."""
    if mode == "import":
        t0 = time.perf_counter()
        import korvel_gateway  # noqa: F401
        took = time.perf_counter() - t0
        print(json.dumps({"import_ms": took * 1000, "rss_kib": rss_kib()}))
        return
    if client == "pycurl":
        if mode == "stream":
            times = [pycurl_run(url, 1, 1, streamed=True)[0] for _ in range(total)]
            print(json.dumps({"stream_ms": statistics.median(times) * 1000}))
        else:
            pycurl_run(url, concurrency, min(total, 200))
            seconds, latencies = pycurl_run(url, concurrency, total)
            print(json.dumps(summary(seconds, latencies, total)))
        return
    call, stream, close = globals()["client_" + client](url)

    async def main():
        if mode == "stream":
            await stream()
            times = []
            for _ in range(total):
                t0 = time.perf_counter()
                await stream()
                times.append(time.perf_counter() - t0)
            result = {"stream_ms": statistics.median(times) * 1000}
        else:
            await run_buffered(call, concurrency, min(total, 200))
            seconds, latencies = await run_buffered(call, concurrency, total)
            result = summary(seconds, latencies, total)
            result["rss_kib"] = rss_kib()
        if close:
            await close()
        return result

    print(json.dumps(asyncio.run(main())))


def summary(seconds, latencies, total):
    latencies.sort()
    return {"calls_per_s": total / seconds, "p50_ms": latencies[len(latencies) // 2] * 1000,
            "p99_ms": latencies[int(len(latencies) * 0.99)] * 1000}


def child(client, url, mode, concurrency, total):
    out = subprocess.run([sys.executable, __file__, "--child", client, url, mode, str(concurrency), str(total)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"}
    return json.loads(out.stdout.strip().splitlines()[-1])


def spread(values, digits=1):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{statistics.median(values):,.{digits}f} ({min(values):,.{digits}f}-{max(values):,.{digits}f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--server-processes", type=int, default=4)
    parser.add_argument("--child", nargs=5)
    args = parser.parse_args()
    if args.child:
        client, url, mode, concurrency, total = args.child
        measure(client, url, mode, int(concurrency), int(total))
        return

    url, children = start_server(args.server_processes, answer)
    try:
        scale = 0.2 if args.quick else 1.0
        plan = [("buffered", 1, int(2000 * scale)), ("buffered", 64, int(10000 * scale)),
                ("buffered", 512, int(10000 * scale)), ("stream", 1, int(50 * scale) or 5)]
        ceiling = child("pycurl", url, "buffered", 64, int(20000 * scale))
        print(f"server ceiling (pycurl multi, 64 connections): {ceiling.get('calls_per_s', 0):,.0f} calls/s "
              f"({args.server_processes} server processes)")
        results = {}
        for round_index in range(args.rounds):
            order = CLIENTS[round_index % len(CLIENTS):] + CLIENTS[:round_index % len(CLIENTS)]
            for mode, concurrency, total in plan:
                for client in order:
                    n = total if client != "openai" else max(total // 10, 5)
                    results.setdefault((client, mode, concurrency), []).append(
                        child(client, url, mode, concurrency, n))
        imports = [child("korvel", url, "import", 0, 0) for _ in range(5)]

        print(f"\nrounds: {args.rounds}; medians (min-max)\n")
        print(f"{'client':<8} {'conc':>5} {'calls/s':>28} {'p50 ms':>22} {'p99 ms':>22}")
        for mode, concurrency, _ in plan:
            if mode != "buffered":
                continue
            for client in CLIENTS:
                rows = results[(client, mode, concurrency)]
                errors = [r["error"] for r in rows if "error" in r]
                if errors:
                    print(f"{client:<8} {concurrency:>5}  failed: {errors[0]}")
                    continue
                print(f"{client:<8} {concurrency:>5} {spread([r['calls_per_s'] for r in rows]):>28} "
                      f"{spread([r['p50_ms'] for r in rows], 3):>22} {spread([r['p99_ms'] for r in rows], 2):>22}")
        print("\n200-event stream, time to consume (ms):")
        for client in CLIENTS:
            rows = results[(client, "stream", 1)]
            if any("error" in r for r in rows):
                print(f"  {client:<8} failed: {rows[0].get('error')}")
                continue
            print(f"  {client:<8} {spread([r['stream_ms'] for r in rows], 2)}")
        print(f"\nimport korvel_gateway: {spread([r['import_ms'] for r in imports])} ms; "
              f"RSS after import {spread([r['rss_kib'] / 1024 for r in imports])} MiB")
        rss = [r.get("rss_kib", 0) / 1024 for r in results[("korvel", "buffered", 64)] if "rss_kib" in r]
        print(f"korvel RSS after {plan[1][2]:,} calls at 64 concurrent: {spread(rss)} MiB")
    finally:
        for pid in children:
            os.kill(pid, 9)
            os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
