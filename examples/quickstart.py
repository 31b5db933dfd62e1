"""A first look at korvel_gateway: meter a few recorded provider responses.

The bodies in examples/data/ are real response bodies of four providers. The
script registers two virtual keys, sets a budget, meters each body (plus one
call whose counts the host supplies and one through a host parser), writes
the usage sink into a temporary directory, and prints the events, the sink
lines and usage snapshots.
"""

import json
import pathlib
import tempfile

import korvel_gateway

DATA = pathlib.Path(__file__).resolve().parent / "data"

CALLS = [
    # virtual key, provider slug, model, recorded body
    ("vk-alice", "openai", "gpt-4o-2024-08-06", "openai_chat_body.json"),
    ("vk-alice", "anthropic", "claude-sonnet-4-5", "anthropic_tool_use_body.json"),
    ("vk-bob", "gemini", "gemini-2.5-flash", "gemini_cache_hit_body.json"),
    ("vk-bob", "openai_responses", "gpt-5", "openai_responses_cached_body.json"),
]


def main() -> None:
    print(korvel_gateway.__doc__)
    print("contract versions: wire", korvel_gateway.wire_contract_version(),
          "/ chat", korvel_gateway.chat_contract_version(), "minor", korvel_gateway.chat_contract_minor())
    print()

    with tempfile.TemporaryDirectory() as tmp:
        sink = pathlib.Path(tmp) / "usage.jsonl"
        gw = korvel_gateway.Gateway(str(sink))
        gw.add_virtual_key("vk-alice", subject="alice", group="research", upstream="secret-ref-1")
        gw.add_virtual_key("vk-bob", subject="bob", upstream="secret-ref-2")
        gw.set_budget("group:research", 2_000)

        # A provider no built-in parser reads: the host parses its own shape.
        gw.register_parser("acme", lambda text: {
            "tokens_in": json.loads(text)["meta"]["in"],
            "tokens_out": json.loads(text)["meta"]["out"],
        })

        for key, provider, model, name in CALLS:
            body = (DATA / name).read_text(encoding="utf-8")
            print(f"parse_usage({provider!r}) ->", korvel_gateway.parse_usage(provider, body))
            gw.meter(key, provider, model, body, session_id="demo-session", route="chat")
        gw.meter("vk-bob", "acme", "acme-1", '{"meta": {"in": 40, "out": 12}}')
        gw.meter_tokens("vk-alice", "local", "llama-3", 120, 30,
                        cache_read_observation={"status": "reported", "source": "caller_supplied"})

        try:
            gw.meter("vk-nobody", "openai", "gpt-4o", "{}")
        except KeyError as error:
            print("\nrefused:", error)

        print("\nevents:")
        for event in gw.events():
            print(f"  {event['request_id']} {event['occurred_at']} {event['provider']:>16} "
                  f"key={event['virtual_key_id']} in={event['tokens_in']} out={event['tokens_out']} "
                  f"cache_read={event['cache_read_tokens']} reasoning={event['reasoning_tokens']} "
                  f"observation={event.get('cache_read_observation')}")

        print("\nbudgets:")
        print("  spent group:research =", gw.spent("group:research"),
              "| 500 more within budget:", gw.check_budget("group:research", 500))
        print("  spent vk:vk-bob =", gw.spent("vk:vk-bob"))

        print("\nusage snapshot by subject:")
        for row in json.loads(gw.usage_snapshot_json("subject")):
            print("  ", json.dumps(row))
        print("usage snapshot, total:")
        print("  ", gw.usage_snapshot_json("total"))

        print(f"\nsink file {sink.name} ({sink.stat().st_size} bytes):")
        for line in sink.read_text(encoding="utf-8").splitlines():
            print("  ", line)


if __name__ == "__main__":
    main()
