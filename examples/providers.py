"""Provider calls from asyncio against a local server replaying recorded answers.

No network and no account are needed: a small HTTP/1.1 server on 127.0.0.1
answers every request with a recorded answer of the provider family its path
belongs to, from examples/data/ (a buffered body, or the family's stream when
the request asks for one). Each family this build carries is called buffered
and streamed through a TypedProvider, every result is metered with a Gateway,
and the events and a usage snapshot are printed.
"""

import asyncio
import json
import pathlib
import socket
from typing import Any

import korvel_gateway

DATA = pathlib.Path(__file__).resolve().parent / "data"

# Recorded answers by the end of the request path: (buffered body, stream, the
# stream's content type). Gemini asks for a stream by path, the others in the body.
ANSWERS: list[tuple[str, str | None, str | None, bytes | None]] = [
    ("/chat/completions", "openai_chat_body.json", "openai_chat_stream.sse", b"text/event-stream"),
    ("/responses", "openai_responses_cached_body.json", "openai_responses_cached_stream.sse", b"text/event-stream"),
    ("/v1/messages", "anthropic_tool_use_body.json", "anthropic_tool_use_stream.sse", b"text/event-stream"),
    (":generateContent", "gemini_cache_hit_body.json", None, None),
    (":streamGenerateContent?alt=sse", None, "gemini_text_stream.sse", b"text/event-stream"),
    ("/v2/chat", "cohere_text_body.json", "cohere_text_stream.sse", b"text/event-stream"),
    ("/api/chat", "ollama_chat_body.json", "ollama_chat_stream.ndjson", b"application/x-ndjson"),
]

REQUEST = json.dumps({
    "model": "demo-model",
    "messages": [{"role": "user", "content": "What is the weather in San Francisco?"}],
    "max_output_tokens": 256,
    "metadata": {"session_id": "demo-session"},
})

# (label, factory arguments) of every family tried; a family whose typed
# backend this build does not carry says so and is skipped.
FAMILIES: list[tuple[str, str, dict[str, str]]] = [
    ("Chat Completions (openai_compat)", "openai_compat", dict(provider="local-openai", api_key="sk-demo")),
    ("OpenAI preset (provider)", "provider", dict(provider="openai", model="gpt-4o", api_key="sk-demo")),
    ("Anthropic Messages", "provider", dict(provider="anthropic", model="claude-sonnet-5", api_key="k")),
    ("Gemini", "provider", dict(provider="gemini", model="gemini-3-flash", api_key="k")),
    ("Cohere v2", "provider", dict(provider="cohere", model="command-a", api_key="k")),
    ("Ollama", "provider", dict(provider="ollama", model="llama3", api_key="")),
    ("OpenAI Responses", "openai_responses", dict(provider="openai", bearer_token="sk-demo")),
]


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            path = lines[0].split(b" ")[1].decode()
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            body = json.loads(await reader.readexactly(length)) if length else {}
            status, payload, kind = b"404 Not Found", b"{}", b"application/json"
            for suffix, buffered, streamed, stream_kind in ANSWERS:
                if path.endswith(suffix):
                    if streamed and stream_kind and (body.get("stream") or buffered is None):
                        status, payload, kind = b"200 OK", (DATA / streamed).read_bytes(), stream_kind
                    elif buffered:
                        status, payload = b"200 OK", (DATA / buffered).read_bytes()
                    break
            writer.write(b"HTTP/1.1 " + status + b"\r\ncontent-type: " + kind + b"\r\ncontent-length: "
                         + str(len(payload)).encode() + b"\r\n\r\n" + payload)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
        pass  # the client went away, or the example is shutting down
    finally:
        writer.close()


def meter(gateway: korvel_gateway.Gateway, provider: str, model: str, usage: dict[str, Any],
          route: str) -> dict[str, Any]:
    return gateway.meter_tokens(
        "vk-demo", provider, model, usage["tokens_in"], usage["tokens_out"],
        usage["cache_creation_tokens"], usage["cache_read_tokens"],
        session_id="demo-session", route=route,
        cache_read_observation=usage.get("cache_read_observation"))


async def main() -> None:
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}"
    runtime = korvel_gateway.ProviderRuntime()
    gateway = korvel_gateway.Gateway()
    gateway.add_virtual_key("vk-demo", subject="demo", group="examples", upstream="secret-ref")

    for label, factory, arguments in FAMILIES:
        print(f"== {label}")
        try:
            provider = getattr(runtime, factory)(base_url=url, **arguments)
        except ValueError as refused:
            print("   skipped:", refused)
            continue

        response = json.loads(await provider.complete_json(REQUEST, '{"x-korvel-step-id": "step-1"}'))
        print("   buffered:", response["output"].get("content"))
        print("   usage:", {k: response["usage"][k] for k in ("tokens_in", "tokens_out", "duration_source")})
        meter(gateway, provider.provider, response["model"], response["usage"], "buffered")

        # Deltas are joined for printing; usage events come partial or
        # unavailable while the stream runs and final once at its end, which
        # is the one to meter.
        text, arguments, model = [], {}, ""
        async for line in provider.stream_json(REQUEST):
            event = json.loads(line)
            if event["event"] in ("text_delta", "reasoning_delta"):
                text.append(event["delta"])
                continue
            if event["event"] == "tool_call_arguments_delta":
                arguments[event["index"]] = arguments.get(event["index"], "") + event["delta"]
                continue
            if event["event"] == "response_start":
                model = event["model"]
            elif event["event"] == "tool_call_end":
                print(f"   event: tool_call_end {event['index']} arguments {arguments.get(event['index'], '')}")
                continue
            elif event["event"] == "usage":
                usage = event["usage"]
                print(f"   event: usage {usage['completeness']} in {usage['tokens_in']} out {usage['tokens_out']}")
                if usage["completeness"] == "final":
                    meter(gateway, provider.provider, model, usage, "streamed")
                continue
            print("   event:", line)
        print("   streamed:", "".join(text))

    try:
        await korvel_gateway.ProviderRuntime().openai_compat("down", "http://127.0.0.1:9", "k").complete_json(REQUEST)
    except korvel_gateway.KorvelProviderError as error:
        print("\nprovider error:", json.loads(str(error))["code"])

    print("\nmetered events:")
    for event in gateway.events():
        print("  ", event["provider"], event["route"], event["tokens_in"], event["tokens_out"])
    print("\nusage by provider:")
    for row in json.loads(gateway.usage_snapshot_json("provider")):
        print("  ", row["key"], "calls", row["calls"], "billable tokens", row["billable_tokens"])
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
