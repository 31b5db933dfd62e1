"""Buffered and streamed provider calls through korvel_gateway next to Python HTTP clients.

Run with the installed wheel and the benchmark-only clients (aiohttp, httpx,
pycurl, openai; bench/python/requirements.txt) in the same environment:

    .venv/bin/python bench/python/bench_providers.py [--rounds 3] [--quick] [--loop uvloop]

Two servers stand in for the provider, one after the other: a keep-alive
server of several forked asyncio processes sharing one listening socket,
and Debian's nginx when it is installed (skipped otherwise), both answering
from memory a recorded Chat Completions body, or a recorded-shape 200-event
SSE stream when the call streams (nginx tells the two apart by path, so
streams go to the base URL + "/s"). Every measurement runs in a fresh client
process, clients in a rotated order per round; the table shows medians over
the rounds and the spread (min-max). Each server's ceiling is printed first
(pycurl's multi handle at 64 connections): figures near it measure the
server, not the client.

--baseline DIR measures another build of the module (a folder holding its
korvel_gateway*.so) as "korvel-base" in the same run, for before/after
figures under the same load.

pycurl runs blocking easy calls at concurrency 1 and one multi handle at 64
and 512. "libcurl" is the same in C with no language around it
(bench/python/curl_multi.c, compiled at run time against the system libcurl
the module links; skipped when no compiler or libcurl headers are found): it
gathers bodies without parsing them. pycurl's wheel may bundle another
libcurl than the system's: both versions are printed. "CPU/call" is the
client process's user + system CPU time over the timed calls, divided by
their number.

"raw" is the floor of any asyncio client on this machine: the same
keep-alive HTTP/1.1 request written by hand on the loop's transport (an
asyncio.Protocol, no HTTP library) and json.loads of the body; "raw-uvloop"
is the same on uvloop whatever --loop says. Their rows, and korvel's figures
next to them, show what the event loop itself costs per call against the
targets below.

Targets (korvel against the others, checked and printed per server): CPU
per call at 64 concurrent at most 2x pycurl's multi; p50 at concurrency 1 at
most 1.5x pycurl's blocking call and calls/s at concurrency 1 above
aiohttp's; calls/s at 64 at least 0.7x pycurl's, at 512 at least pycurl's;
the 200-event stream consumed in at most 1.1x pycurl's time; import under
5 ms.
"""

import argparse
import asyncio
import json
import os
import pathlib
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from chat_server import response, sse_stream, start_server, wants_stream

ROOT = pathlib.Path(__file__).resolve().parents[2]
BODY = (ROOT / "tests" / "fixtures" / "openai_chat" / "decode" / "body_text.response.json").read_bytes()
REQUEST = {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]}
CLIENTS = ["korvel", "aiohttp", "httpx", "pycurl", "libcurl", "openai", "raw", "raw-uvloop"]
STREAM_EVENTS = 200


BUFFERED = response(200, BODY, b"application/json")
STREAMED = response(200, sse_stream(STREAM_EVENTS, total_tokens=True), b"text/event-stream")


def answer(body):
    return STREAMED if wants_stream(body) else BUFFERED


# ---------------------------------------------------------------------------
# Clients (each run in a fresh process)


def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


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
    runtime = korvel_gateway.ProviderRuntime()
    provider = runtime.openai_compat("bench", url, "k")
    streamer = runtime.openai_compat("bench", url + "/s", "k")
    text = json.dumps(REQUEST)

    async def call():
        json.loads(await provider.complete_json(text))

    async def stream():
        return sum(1 for _ in [e async for e in streamer.stream_json(text)])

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
        async with (await session()).post(url + "/s/chat/completions", data=stream_body, headers=headers) as r:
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
        async with client.stream("POST", url + "/s/chat/completions", json={**REQUEST, "stream": True},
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
    streamer = openai.AsyncOpenAI(base_url=url + "/s", api_key="k", max_retries=0)

    async def call():
        await client.chat.completions.create(**REQUEST)

    async def stream():
        n = 0
        async for _ in await streamer.chat.completions.create(**REQUEST, stream=True):
            n += 1
        return n

    async def close():
        await client.close()
        await streamer.close()

    return call, stream, close


class RawHttp(asyncio.Protocol):
    """One keep-alive HTTP/1.1 connection spoken by hand on the loop's transport.

    The floor of any asyncio client: the loop's own per-call work (a future,
    the task's wake-up, the transport's reads and writes) and json.loads of
    the body, with no HTTP library. Answers carry a content-length (both
    servers send one); a streamed body is split into lines as it arrives.
    """

    def __init__(self):
        self.transport = None
        self.future = None
        self.buffer = bytearray()
        self.remaining = -1  # body bytes still to come; -1 while in the head
        self.on_line = None

    def connection_made(self, transport):
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.transport = transport

    def connection_lost(self, error):
        if self.future and not self.future.done():
            self.future.set_exception(error or ConnectionError("closed"))

    def request(self, data, on_line=None):
        self.future = asyncio.get_running_loop().create_future()
        self.on_line = on_line
        self.transport.write(data)
        return self.future

    def data_received(self, data):
        self.buffer += data
        if self.remaining < 0:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            for line in bytes(self.buffer[:end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    self.remaining = int(value)
            del self.buffer[:end + 4]
            self.remaining -= len(self.buffer)
        else:
            self.remaining -= len(data)
        if self.on_line:
            cut = self.buffer.rfind(b"\n") + 1
            if cut:
                for line in bytes(self.buffer[:cut]).split(b"\n"):
                    self.on_line(line)
                del self.buffer[:cut]
        if self.remaining == 0:
            body = bytes(self.buffer)
            self.buffer.clear()
            self.remaining = -1
            self.future.set_result(body)


def client_raw(url):
    host, port = url.removeprefix("http://").split(":")
    free = []

    def post(path, body):
        return (f"POST {path} HTTP/1.1\r\nhost: {host}:{port}\r\nauthorization: Bearer k\r\n"
                f"content-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n").encode() + body

    request = post("/chat/completions", json.dumps(REQUEST).encode())
    stream_request = post("/s/chat/completions", json.dumps({**REQUEST, "stream": True}).encode())

    async def connection():
        if free:
            return free.pop()
        _, protocol = await asyncio.get_running_loop().create_connection(RawHttp, host, int(port))
        return protocol

    async def call():
        protocol = await connection()
        json.loads(await protocol.request(request))
        free.append(protocol)

    async def stream():
        n = 0

        def on_line(line):
            nonlocal n
            if line.startswith(b"data: {"):
                json.loads(line[6:])
                n += 1

        protocol = await connection()
        await protocol.request(stream_request, on_line)
        free.append(protocol)
        return n

    async def close():
        for protocol in free:
            protocol.transport.close()

    return call, stream, close


def pycurl_easy_run(url, total):
    """Blocking calls on one reused easy handle; returns (seconds, latencies)."""
    import io
    import pycurl
    easy = pycurl.Curl()
    easy.setopt(pycurl.URL, url + "/chat/completions")
    easy.setopt(pycurl.POSTFIELDS, json.dumps(REQUEST))
    easy.setopt(pycurl.HTTPHEADER, ["authorization: Bearer k", "content-type: application/json"])
    easy.setopt(pycurl.TCP_NODELAY, 1)
    latencies = []
    start = time.perf_counter()
    for _ in range(total):
        t0 = time.perf_counter()
        buffer = io.BytesIO()
        easy.setopt(pycurl.WRITEDATA, buffer)
        easy.perform()
        json.loads(buffer.getvalue())
        latencies.append(time.perf_counter() - t0)
    return time.perf_counter() - start, latencies


def pycurl_run(url, concurrency, total, streamed=False):
    """pycurl's multi handle: `concurrency` reused easy handles; returns (seconds, latencies)."""
    import io
    import pycurl
    body = json.dumps({**REQUEST, "stream": True} if streamed else REQUEST)
    if streamed:
        url += "/s"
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


def measure(client, url, mode, concurrency, total, loop_kind):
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
            run = (lambda n: pycurl_easy_run(url, n)) if concurrency == 1 else (
                lambda n: pycurl_run(url, concurrency, n))
            run(min(total, 200))
            cpu = cpu_seconds()
            seconds, latencies = run(total)
            print(json.dumps(summary(seconds, latencies, total, cpu_seconds() - cpu)))
        return
    if client == "raw-uvloop":
        client, loop_kind = "raw", "uvloop"
    if loop_kind == "uvloop":
        import uvloop
        uvloop.install()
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
            cpu, loop_cpu = cpu_seconds(), time.thread_time()
            seconds, latencies = await run_buffered(call, concurrency, total)
            result = summary(seconds, latencies, total, cpu_seconds() - cpu)
            result["loop_cpu_us"] = (time.thread_time() - loop_cpu) / total * 1e6
            result["rss_kib"] = rss_kib()
        if close:
            await close()
        return result

    print(json.dumps(asyncio.run(main())))


def summary(seconds, latencies, total, cpu):
    latencies.sort()
    return {"calls_per_s": total / seconds, "p50_ms": latencies[len(latencies) // 2] * 1000,
            "p99_ms": latencies[int(len(latencies) * 0.99)] * 1000, "cpu_us": cpu / total * 1e6}


BASELINE = "korvel-base"
CURL_MULTI = pathlib.Path(__file__).with_name("curl_multi.c")


def build_libcurl_client(directory):
    """Compiles curl_multi.c into `directory`; its path, or None without a compiler or libcurl's headers."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    binary = pathlib.Path(directory) / "curl_multi"
    built = subprocess.run([compiler, "-O2", "-o", str(binary), str(CURL_MULTI), "-lcurl"], capture_output=True)
    return str(binary) if built.returncode == 0 else None


def child(client, url, mode, concurrency, total, loop_kind="asyncio", baseline=None, libcurl=None):
    if client == "libcurl":
        out = subprocess.run([libcurl, url, mode, str(concurrency), str(total)], capture_output=True, text=True,
                             timeout=600)
        if out.returncode != 0:
            return {"error": out.stderr.strip() or "failed"}
        return json.loads(out.stdout.strip().splitlines()[-1])
    env = None
    if client == BASELINE:
        # The same client on another build of the module, imported first.
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [baseline, os.environ.get("PYTHONPATH")]))}
        client = "korvel"
    out = subprocess.run([sys.executable, __file__, "--child", client, url, mode, str(concurrency), str(total),
                          loop_kind], capture_output=True, text=True, timeout=600, env=env)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"}
    return json.loads(out.stdout.strip().splitlines()[-1])


def spread(values, digits=1):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{statistics.median(values):,.{digits}f} ({min(values):,.{digits}f}-{max(values):,.{digits}f})"


NGINX_CONF = """
worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    keepalive_requests 1000000000;
    keepalive_timeout 600s;
    tcp_nodelay on;
    open_file_cache max=16;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {dir}/www;
        # The static module answers POST with 405; an error page turns that
        # into the file itself (error pages are fetched with GET).
        error_page 405 =200 $uri;
        location = /chat/completions {{ default_type application/json; }}
        location = /s/chat/completions {{ default_type text/event-stream; }}
    }}
}}
"""


def start_nginx(workers):
    """Debian's nginx answering the same bodies from files it caches; (url, process) or None when absent."""
    binary = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not binary:
        return None
    directory = pathlib.Path(tempfile.mkdtemp(prefix="bench-nginx-"))
    (directory / "www" / "s" / "chat").mkdir(parents=True)
    (directory / "www" / "chat").mkdir()
    (directory / "www" / "chat" / "completions").write_bytes(BODY)
    (directory / "www" / "s" / "chat" / "completions").write_bytes(sse_stream(STREAM_EVENTS, total_tokens=True))
    os.chmod(directory, 0o755)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    (directory / "nginx.conf").write_text(NGINX_CONF.format(workers=workers, dir=directory, port=port))
    process = subprocess.Popen([binary, "-p", str(directory), "-c", str(directory / "nginx.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return f"http://127.0.0.1:{port}", process, directory
        except OSError:
            if process.poll() is not None:
                break
            time.sleep(0.05)
    process.kill()
    process.wait()
    shutil.rmtree(directory, ignore_errors=True)
    print("nginx did not start; its server is skipped")
    return None


def installed(client):
    if client == "libcurl":
        return True  # decided by whether curl_multi.c compiles
    module = {"korvel": "korvel_gateway", BASELINE: "korvel_gateway", "raw": "asyncio",
              "raw-uvloop": "uvloop"}.get(client, client)
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def median_of(rows, key):
    values = [r[key] for r in rows if key in r]
    return statistics.median(values) if values else None


def check_targets(results, clients):
    """Prints each speed target of korvel against its peer, met or not."""
    def value(client, mode, concurrency, key):
        if client not in clients:
            return None
        return median_of(results.get((client, mode, concurrency), []), key)

    rows = [
        ("CPU/call at 64 <= 2x pycurl multi", value("korvel", "buffered", 64, "cpu_us"),
         value("pycurl", "buffered", 64, "cpu_us"), lambda k, p: k <= 2 * p),
        ("p50 at 1 <= 1.5x pycurl blocking", value("korvel", "buffered", 1, "p50_ms"),
         value("pycurl", "buffered", 1, "p50_ms"), lambda k, p: k <= 1.5 * p),
        ("calls/s at 1 > aiohttp", value("korvel", "buffered", 1, "calls_per_s"),
         value("aiohttp", "buffered", 1, "calls_per_s"), lambda k, p: k > p),
        ("calls/s at 64 >= 0.7x pycurl multi", value("korvel", "buffered", 64, "calls_per_s"),
         value("pycurl", "buffered", 64, "calls_per_s"), lambda k, p: k >= 0.7 * p),
        ("calls/s at 512 >= pycurl multi", value("korvel", "buffered", 512, "calls_per_s"),
         value("pycurl", "buffered", 512, "calls_per_s"), lambda k, p: k >= p),
        ("stream p50 <= 1.1x pycurl", value("korvel", "stream", 1, "stream_ms"),
         value("pycurl", "stream", 1, "stream_ms"), lambda k, p: k <= 1.1 * p),
    ]
    print("\ntargets (korvel / peer):")
    for name, mine, peer, met in rows:
        if mine is None or peer is None:
            print(f"  {name:<36} not measured")
            continue
        print(f"  {name:<36} {mine:,.3f} / {peer:,.3f} = {mine / peer:.2f}  {'met' if met(mine, peer) else 'NOT MET'}")
    floors = [("CPU/call at 64", "buffered", 64, "cpu_us"), ("p50 at 1", "buffered", 1, "p50_ms"),
              ("calls/s at 64", "buffered", 64, "calls_per_s"), ("calls/s at 512", "buffered", 512, "calls_per_s"),
              ("stream", "stream", 1, "stream_ms")]
    for floor in ("raw", "raw-uvloop"):
        print(f"\nasyncio floor ({floor}): floor / pycurl, korvel / floor")
        for name, mode, concurrency, key in floors:
            base, peer = value(floor, mode, concurrency, key), value("pycurl", mode, concurrency, key)
            mine = value("korvel", mode, concurrency, key)
            if base is None or peer is None or mine is None:
                print(f"  {name:<36} not measured")
                continue
            print(f"  {name:<36} {base:,.3f} / {peer:,.3f} = {base / peer:.2f}   {mine:,.3f} / {base:,.3f} = "
                  f"{mine / base:.2f}")


def run_server(name, url, args, clients, scale):
    plan = [("buffered", 1, int(2000 * scale)), ("buffered", 64, int(10000 * scale)),
            ("buffered", 512, int(10000 * scale)), ("stream", 1, int(50 * scale) or 5)]
    ceiling = child("pycurl", url, "buffered", 64, int(20000 * scale))
    print(f"\n=== {name}: ceiling (pycurl multi, 64 connections) {ceiling.get('calls_per_s', 0):,.0f} calls/s; "
          f"event loop {args.loop}", flush=True)
    results = {}
    for round_index in range(args.rounds):
        order = clients[round_index % len(clients):] + clients[:round_index % len(clients)]
        for mode, concurrency, total in plan:
            for client in order:
                n = total if client != "openai" else max(total // 10, 5)
                results.setdefault((client, mode, concurrency), []).append(
                    child(client, url, mode, concurrency, n, args.loop, args.baseline, args.libcurl))

    print(f"rounds: {args.rounds}; medians (min-max)\n")
    print(f"{'client':<11} {'conc':>5} {'calls/s':>28} {'p50 ms':>22} {'p99 ms':>22} {'CPU/call us':>22}")
    for mode, concurrency, _ in plan:
        if mode != "buffered":
            continue
        for client in clients:
            rows = results[(client, mode, concurrency)]
            errors = [r["error"] for r in rows if "error" in r]
            if errors:
                print(f"{client:<11} {concurrency:>5}  failed: {errors[0]}")
                continue
            print(f"{client:<11} {concurrency:>5} {spread([r['calls_per_s'] for r in rows]):>28} "
                  f"{spread([r['p50_ms'] for r in rows], 3):>22} {spread([r['p99_ms'] for r in rows], 2):>22} "
                  f"{spread([r['cpu_us'] for r in rows], 0):>22}")
    print(f"\n{STREAM_EVENTS}-event stream, time to consume (ms):")
    for client in clients:
        rows = results[(client, "stream", 1)]
        if any("error" in r for r in rows):
            print(f"  {client:<11} failed: {rows[0].get('error')}")
            continue
        print(f"  {client:<11} {spread([r['stream_ms'] for r in rows], 2)}")
    if "korvel" in clients:
        rss = [r["rss_kib"] / 1024 for r in results[("korvel", "buffered", 64)] if "rss_kib" in r]
        print(f"korvel RSS after {plan[1][2]:,} calls at 64 concurrent: {spread(rss)} MiB")
    check_targets(results, clients)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--server-processes", type=int, default=4)
    parser.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    parser.add_argument("--servers", default="python,nginx", help="comma-separated: python, nginx")
    parser.add_argument("--clients", default=",".join(CLIENTS))
    parser.add_argument("--baseline", help="a folder holding another build of the module, measured as "
                        f"'{BASELINE}' next to the installed one")
    parser.add_argument("--child", nargs=6)
    args = parser.parse_args()
    if args.child:
        client, url, mode, concurrency, total, loop_kind = args.child
        measure(client, url, mode, int(concurrency), int(total), loop_kind)
        return

    clients = [c for c in args.clients.split(",") if installed(c)]
    if args.baseline:
        clients.insert(1, BASELINE)
    build_dir = tempfile.mkdtemp(prefix="bench-libcurl-")
    args.libcurl = build_libcurl_client(build_dir) if "libcurl" in clients else None
    if args.libcurl is None and "libcurl" in clients:
        clients.remove("libcurl")
    missing = sorted(set(args.clients.split(",")) - set(clients))
    if missing:
        print(f"not installed, skipped: {', '.join(missing)}")
    print_libcurl_versions(args.libcurl, clients)
    try:
        run_servers(args, clients)
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)


def print_libcurl_versions(libcurl, clients):
    versions = []
    if libcurl:
        versions.append("system (korvel_gateway, libcurl row) " + subprocess.run(
            [libcurl, "--version"], capture_output=True, text=True).stdout.strip())
    if "pycurl" in clients:
        import pycurl
        versions.append("pycurl " + pycurl.version_info()[1])
    if versions:
        print("libcurl: " + "; ".join(versions))


def run_servers(args, clients):
    scale = 0.2 if args.quick else 1.0
    servers = args.servers.split(",")
    if "python" in servers:
        url, children = start_server(args.server_processes, answer)
        try:
            run_server(f"Python server, {args.server_processes} processes", url, args, clients, scale)
        finally:
            for pid in children:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
    if "nginx" in servers:
        started = start_nginx(args.server_processes)
        if started is None:
            print("\nnginx is not installed: its server is skipped")
        else:
            url, process, directory = started
            try:
                run_server(f"nginx, {args.server_processes} workers", url, args, clients, scale)
            finally:
                process.terminate()
                process.wait()
                shutil.rmtree(directory, ignore_errors=True)
    imports = [child("korvel", "-", "import", 0, 0) for _ in range(5)]
    print(f"\nimport korvel_gateway: {spread([r['import_ms'] for r in imports])} ms; "
          f"RSS after import {spread([r['rss_kib'] / 1024 for r in imports])} MiB")


if __name__ == "__main__":
    main()
