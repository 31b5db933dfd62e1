"""Gateway.meter against what a host would otherwise do in Python, and the memory of stored events.

Run with the installed wheel:  .venv/bin/python bench/python/bench_gateway.py
It prints, per recorded provider body (small, medium, large), the time of
`json.loads` alone, of `json.loads` plus reading the usage fields, of
`Gateway.meter` without a sink and with a sink file, and the ratio of
meter-without-sink to `json.loads`; then the resident memory per stored
event after 1,000,000 `meter_tokens` calls.

Targets: meter without a sink at most 0.3x json.loads on the ~2.5 KB (medium) body;
at most 512 bytes of resident memory per stored event.
"""

import gc
import json
import os
import pathlib
import sys
import tempfile
import time

import korvel_gateway

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"

BODIES = [
    ("small", "openai", "openai_chat/decode/body_text.response.json"),
    ("medium", "openai_responses", "openai_responses/decode/body_cached_tokens_3072.response.json"),
    ("large", "openai_responses", "openai_responses/decode/body_reasoning_encrypted_message.response.json"),
]

TARGET_RATIO = 0.3
TARGET_BYTES_PER_EVENT = 512
EVENTS_FOR_MEMORY = 1_000_000


def best_ns_per_call(fn, calls, repeats=7):
    """The fastest of `repeats` runs of `calls` calls, in nanoseconds per call."""
    best = None
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        elapsed = (time.perf_counter_ns() - start) / calls
        best = elapsed if best is None else min(best, elapsed)
    return best


def python_usage_read(provider, text):
    """What a host does without the module: parse the body and pick the usage fields."""
    body = json.loads(text)
    usage = body.get("usage") or {}
    if provider == "openai":
        prompt = usage.get("prompt_tokens", 0)
        cached = (usage.get("prompt_tokens_details") or {}).get("cached_tokens", 0)
        return prompt - cached, usage.get("completion_tokens", 0), cached
    cached = (usage.get("input_tokens_details") or {}).get("cached_tokens", 0)
    return usage.get("input_tokens", 0) - cached, usage.get("output_tokens", 0), cached


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bench_meter(tmp):
    rows = []
    for label, provider, name in BODIES:
        text = (FIXTURES / name).read_text(encoding="utf-8")
        plain = korvel_gateway.Gateway()
        plain.add_virtual_key("vk", "user", "group")
        sinking = korvel_gateway.Gateway(os.path.join(tmp, f"{label}.jsonl"))
        sinking.add_virtual_key("vk", "user", "group")
        calls = 20_000
        loads = best_ns_per_call(lambda: json.loads(text), calls)
        host = best_ns_per_call(lambda: python_usage_read(provider, text), calls)
        meter = best_ns_per_call(lambda: plain.meter("vk", provider, "model", text), calls)
        meter_sink = best_ns_per_call(lambda: sinking.meter("vk", provider, "model", text), calls // 4)
        rows.append((label, len(text.encode()), loads, host, meter, meter_sink))
    return rows


def bench_memory():
    gc.collect()
    gw = korvel_gateway.Gateway()
    gw.add_virtual_key("vk", "user", "group")
    gw.meter_tokens("vk", "openai", "gpt-4o", 1, 1)  # warm the text pool and the allocator
    before = resident_bytes()
    meter_tokens = gw.meter_tokens
    for i in range(EVENTS_FOR_MEMORY):
        meter_tokens("vk", "openai", "gpt-4o", i, 7)
    gc.collect()
    after = resident_bytes()
    return (after - before) / EVENTS_FOR_MEMORY


def main():
    with tempfile.TemporaryDirectory() as tmp:
        rows = bench_meter(tmp)
    print(f"{'body':<8}{'bytes':>7}{'json.loads':>13}{'loads+usage':>13}{'meter':>10}{'meter+sink':>12}{'meter/loads':>13}")
    verdict = True
    for label, size, loads, host, meter, meter_sink in rows:
        ratio = meter / loads
        print(f"{label:<8}{size:>7}{loads / 1000:>11.2f}us{host / 1000:>11.2f}us{meter / 1000:>8.2f}us"
              f"{meter_sink / 1000:>10.2f}us{ratio:>12.2f}x")
        if label == "medium" and ratio > TARGET_RATIO:
            verdict = False
    per_event = bench_memory()
    print(f"resident memory per stored event after {EVENTS_FOR_MEMORY:,} meter_tokens calls: {per_event:.0f} bytes")
    if per_event > TARGET_BYTES_PER_EVENT:
        verdict = False
    print("targets met" if verdict else "targets NOT met")
    return 0 if verdict else 1


if __name__ == "__main__":
    sys.exit(main())
