"""Provider calls from asyncio against a local server replaying recorded answers.

No network and no account are needed: a small HTTP/1.1 server on 127.0.0.1
answers every request with a recorded provider answer from examples/data/
(a buffered body, or an SSE stream when the request asks for one). Each
family this build carries is called buffered and streamed through a
TypedProvider, every result is metered with a Gateway, and the events and a
usage snapshot are printed.
"""

import asyncio
import json
import pathlib
import socket

import korvel_gateway

DATA = pathlib.Path(__file__).resolve().parent / "data"
BUFFERED = (DATA / "openai_chat_body.json").read_bytes()
STREAMED = (DATA / "openai_chat_stream.sse").read_bytes()

REQUEST = json.dumps({
    "model": "gpt-4o",
    "messages": [{"role": "user", "content": "What is the weather in San Francisco?"}],
    "metadata": {"session_id": "demo-session"},
})

# (label, factory arguments) of every family tried; a family whose typed
# backend this build does not carry says so and is skipped.
FAMILIES = [
    ("Chat Completions (openai_compat)", "openai_compat", dict(provider="local-openai", api_key="sk-demo")),
    ("OpenAI preset (provider)", "provider", dict(provider="openai", model="gpt-4o", api_key="sk-demo")),
    ("Anthropic Messages", "provider", dict(provider="anthropic", model="claude-sonnet-5", api_key="k")),
    ("Gemini", "provider", dict(provider="gemini", model="gemini-3-flash", api_key="k")),
    ("Cohere v2", "provider", dict(provider="cohere", model="command-a", api_key="k")),
    ("Ollama", "provider", dict(provider="ollama", model="llama3", api_key="")),
    ("OpenAI Responses", "openai_responses", dict(provider="openai", bearer_token="sk-demo")),
]


async def serve(reader, writer):
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            body = json.loads(await reader.readexactly(length)) if length else {}
            if body.get("stream"):
                payload, kind = STREAMED, b"text/event-stream"
            else:
                payload, kind = BUFFERED, b"application/json"
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: " + kind + b"\r\ncontent-length: "
                         + str(len(payload)).encode() + b"\r\n\r\n" + payload)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
        pass  # the client went away, or the example is shutting down
    finally:
        writer.close()


def meter(gateway, provider, model, usage, route):
    return gateway.meter_tokens(
        "vk-demo", provider, model, usage["tokens_in"], usage["tokens_out"],
        usage["cache_creation_tokens"], usage["cache_read_tokens"],
        session_id="demo-session", route=route,
        cache_read_observation=usage.get("cache_read_observation"))


async def main():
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

        text = []
        async for line in provider.stream_json(REQUEST):
            event = json.loads(line)
            if event["event"] == "text_delta":
                text.append(event["delta"])
            elif event["event"] == "usage":
                meter(gateway, provider.provider, "gpt-4o", event["usage"], "streamed")
            else:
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
