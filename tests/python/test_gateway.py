"""The Gateway class: keys, budgets, host parsers, metering, the sink, events and snapshots."""

import datetime
import gc
import json
import random
import re
import threading
import time
import weakref

import pytest

import korvel_gateway
from conftest import body, gateway, raises_exactly
from korvel_gateway import Gateway

EVENT_KEYS = [
    "schema_version",
    "request_id",
    "occurred_at",
    "provider",
    "model",
    "backend",
    "virtual_key_id",
    "subject_id",
    "group_id",
    "route",
    "session_id",
    "tokens_in",
    "tokens_out",
    "reasoning_tokens",
    "reasoning_included",
    "cache_creation_tokens",
    "cache_read_tokens",
    "cache_read_observation",
    "usage_completeness",
    "attempts",
    "outcome",
    "upstream_request_id",
    "gpu_seconds",
    "duration_ms",
    "duration_source",
    "time_to_first_token_ms",
    "time_to_first_token_source",
]

REQUEST_ID = re.compile(r"^req_(\d+)_(\d+)$")
OCCURRED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z$")


def expected_line(event):
    """The sink line of an event, as a dict: absent values have no key, plus the basis."""
    line = {k: v for k, v in event.items() if v is not None}
    line["usage_basis"] = "provider_reported"
    return line


class TestClass:
    def test_registration(self):
        assert korvel_gateway.__all__[-1] == "Gateway"
        assert korvel_gateway.Gateway is Gateway
        assert Gateway.__module__ == "builtins"
        assert Gateway.__qualname__ == "Gateway"
        assert Gateway.__doc__ == "In-process metering middleware: virtual keys, budgets, and usage-event emission."
        assert Gateway.__text_signature__ == "(sink_path=None)"

    def test_not_subclassable_no_dict_no_weakref(self):
        with pytest.raises(TypeError):
            type("Sub", (Gateway,), {})
        gw = Gateway()
        with pytest.raises(AttributeError):
            gw.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(gw)

    @pytest.mark.parametrize(
        "name, signature",
        [
            ("add_virtual_key", "($self, id, subject=None, group=None, upstream=...)"),
            ("set_budget", "($self, scope, tokens)"),
            ("check_budget", "($self, scope, add)"),
            ("spent", "($self, scope)"),
            ("register_parser", "($self, provider, parser)"),
            ("meter", "($self, virtual_key, provider, model, response_json, session_id=None, route=None)"),
            (
                "meter_tokens",
                "($self, virtual_key, provider, model, tokens_in, tokens_out, cache_creation_tokens=0, "
                "cache_read_tokens=0, session_id=None, route=None, cache_read_observation=None)",
            ),
            ("events", "($self)"),
            ("usage_snapshot_json", "($self, dimension, cap=None)"),
        ],
    )
    def test_text_signatures(self, name, signature):
        assert getattr(Gateway, name).__text_signature__ == signature

    @pytest.mark.parametrize(
        "name, doc",
        [
            ("check_budget", "Would `add` more tokens be within the scope's budget?"),
            ("spent", "Tokens spent so far on a scope."),
            ("events", "All events emitted so far (in-memory), as dicts."),
            (
                "add_virtual_key",
                "Register a virtual key: `id` (what the caller presents) \u2192 subject/group attribution + an\n"
                "opaque `upstream` reference (never the real secret).",
            ),
            (
                "meter_tokens",
                "Meter from token counts you supply directly (bypass parsing entirely) \u2014 the simplest escape\n"
                "hatch for any provider. Same attribution + budget + emit as `meter()`.",
            ),
            (
                "register_parser",
                "Register a host callback that parses a provider's response into a usage mapping with keys\n"
                "`{tokens_in, tokens_out, cache_creation_tokens, cache_read_tokens}` plus optional\n"
                "`reasoning_tokens` and `reasoning_included`. `meter()` then uses it\n"
                "for that provider \u2014 the escape hatch for providers Korvel doesn't natively parse (custom /\n"
                "air-gapped / community). Overrides any built-in parser for that slug.",
            ),
            (
                "meter",
                "Meter one completed call: parse usage from `response_json` (a registered host parser wins,\n"
                "else the built-in for `provider`), attribute it to `virtual_key`, emit the neutral event +\n"
                "record the budget, and return the event dict. Raises `KeyError` for an unknown virtual key,\n"
                "`ValueError` for bad JSON or a failing custom parser.",
            ),
        ],
    )
    def test_docstrings(self, name, doc):
        assert getattr(Gateway, name).__doc__ == doc

    def test_set_budget_docstring_lines(self):
        first, second = Gateway.set_budget.__doc__.split("\n")
        assert first == "Set a token budget on a scope (e.g. `group:platform` or"
        assert re.fullmatch(r"`vk:<[^<>`]+>`\)\.", second)

    def test_snapshot_docstring_paragraphs(self):
        doc = Gateway.usage_snapshot_json.__doc__
        first, second = doc.split("\n\n")
        assert first == (
            "Fold the events recorded so far into `UsageAggregateV1` rows for one attribution\n"
            "`dimension`, serialized as a JSON array (TD-0009 P2). `dimension` is one of `subject`\n"
            "(`user`), `group`, `provider`, `model`, `key` (`virtual_key`), `session`, or `total`."
        )
        assert second.endswith(
            "long-lived process metering unbounded `session_id`s loses per-key detail, never the sum \u2014\n"
            "the rows always add up to the exact total. Raises `ValueError` for an unknown dimension."
        )
        assert len(second.split("\n")) == 5


class TestConstructor:
    def test_positional_keyword_and_none(self, tmp_path):
        for gw in (Gateway(), Gateway(None), Gateway(sink_path=None), Gateway(str(tmp_path / "x.jsonl"))):
            assert gw.events() == []

    def test_opens_no_file(self, tmp_path):
        Gateway(str(tmp_path / "never.jsonl"))
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize(
        "args, kwargs, exc, message, note",
        [
            ((1, 2), {}, TypeError, "Gateway.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
            ((), {"path": "x"}, TypeError, "Gateway.__new__() got an unexpected keyword argument 'path'", None),
            (("a",), {"sink_path": "b"}, TypeError, "Gateway.__new__() got multiple values for argument 'sink_path'", None),
            ((3,), {}, TypeError, "'int' object is not an instance of 'str'", "while processing 'sink_path'"),
        ],
    )
    def test_argument_errors(self, args, kwargs, exc, message, note):
        with raises_exactly(exc, message, note):
            Gateway(*args, **kwargs)


class TestVirtualKeys:
    def test_attribution_of_a_full_key(self):
        gw = Gateway()
        gw.add_virtual_key("k1", subject="alice", group="platform", upstream="secret-ref")
        ev = gw.meter_tokens("k1", "openai", "gpt", 1, 2)
        assert (ev["virtual_key_id"], ev["subject_id"], ev["group_id"]) == ("k1", "alice", "platform")

    def test_omitted_and_none_attributes_are_absent(self):
        gw = Gateway()
        assert gw.add_virtual_key("a") is None
        gw.add_virtual_key("b", None, None)
        for key in ("a", "b"):
            ev = gw.meter_tokens(key, "openai", "m", 0, 0)
            assert (ev["subject_id"], ev["group_id"]) == (None, None)

    def test_empty_strings_are_present(self):
        gw = Gateway()
        gw.add_virtual_key("", "", "")
        ev = gw.meter_tokens("", "openai", "m", 1, 1)
        assert (ev["virtual_key_id"], ev["subject_id"], ev["group_id"]) == ("", "", "")
        assert gw.spent("group:") == 2

    def test_replacement_is_whole_and_affects_later_calls_only(self):
        gw = Gateway()
        gw.add_virtual_key("k", "s", "old")
        gw.meter_tokens("k", "openai", "m", 1, 0)
        gw.add_virtual_key("k")
        gw.meter_tokens("k", "openai", "m", 2, 0)
        first, second = gw.events()
        assert (first["subject_id"], first["group_id"]) == ("s", "old")
        assert (second["subject_id"], second["group_id"]) == (None, None)
        assert (gw.spent("group:old"), gw.spent("vk:k")) == (1, 2)

    @pytest.mark.parametrize("lookup", ["K", " k", "k ", "\u212a"])
    def test_ids_are_exact_bytes(self, lookup):
        gw = Gateway()
        gw.add_virtual_key("k")
        with pytest.raises(KeyError) as caught:
            gw.meter_tokens(lookup, "openai", "m", 1, 1)
        assert caught.value.args == ("unknown virtual key: " + lookup,)

    @pytest.mark.parametrize(
        "args, kwargs, exc, message, note",
        [
            ((), {}, TypeError, "Gateway.add_virtual_key() missing 1 required positional argument: 'id'", None),
            (("a", "b", "c", "d", "e"), {}, TypeError,
             "Gateway.add_virtual_key() takes from 1 to 4 positional arguments but 5 were given", None),
            (("a",), {"upstream": None}, TypeError, "'None' is not an instance of 'str'", "while processing 'upstream'"),
            ((None,), {}, TypeError, "'None' is not an instance of 'str'", "while processing 'id'"),
            (("a", 1), {}, TypeError, "'int' object is not an instance of 'str'", "while processing 'subject'"),
            (("a",), {"group": b"g"}, TypeError, "'bytes' object is not an instance of 'str'", "while processing 'group'"),
            (("a",), {"secret": "x"}, TypeError, "Gateway.add_virtual_key() got an unexpected keyword argument 'secret'", None),
        ],
    )
    def test_argument_errors(self, args, kwargs, exc, message, note):
        gw = Gateway()
        with raises_exactly(exc, message, note):
            gw.add_virtual_key(*args, **kwargs)


class TestBudgets:
    def test_group_scope_is_charged_not_the_key_scope(self):
        gw = gateway()
        gw.meter_tokens("vk", "openai", "m", 100, 50)
        gw.meter_tokens("solo", "openai", "m", 7, 3)
        assert gw.spent("group:platform") == 150
        assert gw.spent("vk:vk") == 0
        assert gw.spent("vk:solo") == 10
        assert gw.spent("never") == 0

    def test_over_budget_calls_still_succeed_and_check_reports_it(self):
        gw = gateway()
        assert gw.set_budget("group:platform", 100) is None
        assert gw.check_budget("group:platform", 100) is True
        assert gw.check_budget("group:platform", 101) is False
        gw.meter_tokens("vk", "openai", "m", 100, 50)
        assert gw.check_budget("group:platform", 0) is False
        assert gw.check_budget("vk:solo", 2**64 - 1) is True

    def test_a_new_budget_keeps_the_spend(self):
        gw = gateway()
        gw.meter_tokens("solo", "openai", "m", 500, 0)
        gw.set_budget("vk:solo", 1000)
        assert gw.spent("vk:solo") == 500
        assert gw.check_budget("vk:solo", 500) is True
        assert gw.check_budget("vk:solo", 501) is False

    def test_saturating_check_and_charge(self):
        gw = gateway()
        gw.meter_tokens("solo", "openai", "m", 2**64 - 1, 1)
        assert gw.spent("vk:solo") == 2**64 - 1
        gw.set_budget("vk:solo", 2**64 - 1)
        assert gw.check_budget("vk:solo", 2**64 - 1) is True

    @pytest.mark.parametrize(
        "reasoning_included, tokens_out, charged",
        [(False, 50, 200), (True, 50, 170), (None, 50, 170), (None, 10, 160)],
    )
    def test_billable_tokens_of_host_parsed_usage(self, reasoning_included, tokens_out, charged):
        gw = gateway()
        result = {"tokens_in": 100, "tokens_out": tokens_out, "cache_read_tokens": 20, "reasoning_tokens": 30}
        if reasoning_included is not None:
            result["reasoning_included"] = reasoning_included
        gw.register_parser("acme", lambda text: result)
        gw.meter("solo", "acme", "m", "")
        assert gw.spent("vk:solo") == charged

    @pytest.mark.parametrize(
        "call, exc, message, note",
        [
            (lambda gw: gw.set_budget("s"), TypeError,
             "Gateway.set_budget() missing 1 required positional argument: 'tokens'", None),
            (lambda gw: gw.set_budget("s", -1), OverflowError, "can't convert negative int to unsigned",
             "while processing 'tokens'"),
            (lambda gw: gw.set_budget("s", 2**64), OverflowError, "int too big to convert", "while processing 'tokens'"),
            (lambda gw: gw.set_budget("s", 1.0), TypeError, "'float' object cannot be interpreted as an integer",
             "while processing 'tokens'"),
            (lambda gw: gw.set_budget("s", None), TypeError, "'NoneType' object cannot be interpreted as an integer",
             "while processing 'tokens'"),
            (lambda gw: gw.check_budget(add=1, scope=2), TypeError, "'int' object is not an instance of 'str'",
             "while processing 'scope'"),
            (lambda gw: gw.check_budget("s", "1"), TypeError, "'str' object cannot be interpreted as an integer",
             "while processing 'add'"),
            (lambda gw: gw.spent(), TypeError, "Gateway.spent() missing 1 required positional argument: 'scope'", None),
            (lambda gw: gw.spent("a", "b"), TypeError, "Gateway.spent() takes 1 positional arguments but 2 were given",
             None),
        ],
    )
    def test_argument_errors(self, call, exc, message, note):
        gw = gateway()
        with raises_exactly(exc, message, note):
            call(gw)

    def test_index_protocol_and_bool(self):
        class Five:
            def __index__(self):
                return 5

        gw = gateway()
        gw.set_budget("s", Five())
        gw.meter_tokens("solo", "openai", "m", True, Five())
        assert gw.spent("vk:solo") == 6
        assert gw.check_budget("s", Five()) is True


class TestMeter:
    def test_event_dict_shape(self):
        gw = gateway()
        ev = gw.meter("vk", "anthropic", "claude", body("anthropic/decode/body_tool_use.response.json"),
                      session_id="s1", route="chat")
        assert list(ev) == EVENT_KEYS
        request = REQUEST_ID.match(ev["request_id"])
        assert request and request.group(2) == "0"
        assert OCCURRED_AT.match(ev["occurred_at"])
        occurred = datetime.datetime.fromisoformat(ev["occurred_at"].replace("Z", "+00:00"))
        assert abs(occurred.timestamp() * 1000 - int(request.group(1))) < 60_000
        assert abs(time.time() - occurred.timestamp()) < 600
        assert {k: v for k, v in ev.items() if k not in ("request_id", "occurred_at")} == {
            "schema_version": "1",
            "provider": "anthropic",
            "model": "claude",
            "backend": "external",
            "virtual_key_id": "vk",
            "subject_id": "alice",
            "group_id": "platform",
            "route": "chat",
            "session_id": "s1",
            "tokens_in": 701,
            "tokens_out": 93,
            "reasoning_tokens": None,
            "reasoning_included": True,
            "cache_creation_tokens": 0,
            "cache_read_tokens": 0,
            "cache_read_observation": {"status": "reported", "source": "origin_usage"},
            "usage_completeness": "final",
            "attempts": 1,
            "outcome": "success",
            "upstream_request_id": None,
            "gpu_seconds": None,
            "duration_ms": None,
            "duration_source": None,
            "time_to_first_token_ms": None,
            "time_to_first_token_source": None,
        }

    @pytest.mark.parametrize(
        "provider, fixture, counts",
        [
            ("openai", "openai_chat/decode/body_text.response.json", (14, 37, 0, 0, None)),
            ("gemini", "gemini/decode/body_implicit_cache_hit.response.json", (770, 15, 0, 11243, 73)),
            ("openai_responses", "openai_responses/decode/body_cached_tokens_3072.response.json",
             (4171, 423, 0, 3072, 58)),
            ("cohere", "cohere/decode/body_text.response.json", (12, 7, 0, 0, None)),
            ("ollama", "ollama/decode/doc_chat_body.response.json", (26, 298, 0, 0, None)),
        ],
    )
    def test_recorded_bodies(self, provider, fixture, counts):
        gw = gateway()
        ev = gw.meter("solo", provider, "m", body(fixture))
        got = (ev["tokens_in"], ev["tokens_out"], ev["cache_creation_tokens"], ev["cache_read_tokens"],
               ev["reasoning_tokens"])
        assert got == counts

    def test_origin_durations_carry_their_source(self):
        gw = gateway()
        ev = gw.meter("solo", "openai", "m", '{"usage":{"duration_ms":12.5,"time_to_first_token_ms":3}}')
        assert (ev["duration_ms"], ev["duration_source"]) == (13, "origin")
        assert (ev["time_to_first_token_ms"], ev["time_to_first_token_source"]) == (3, "origin")

    def test_sequence_counts_successes_only(self):
        gw = gateway()
        for bad in (lambda: gw.meter("nope", "openai", "m", "{}"), lambda: gw.meter("vk", "openai", "m", "{")):
            with pytest.raises((KeyError, ValueError)):
                bad()
        ids = [gw.meter("vk", "openai", "m", "{}")["request_id"] for _ in range(3)]
        assert [i.rsplit("_", 1)[1] for i in ids] == ["0", "1", "2"]
        other = gateway()
        assert other.meter("vk", "openai", "m", "{}")["request_id"].endswith("_0")

    @pytest.mark.parametrize(
        "args, exc, message",
        [
            (("nope", "openai", "m", "{}"), KeyError, "unknown virtual key: nope"),
            (("vk", "openai", "m", ""), ValueError,
             "response_json is not valid JSON: EOF while parsing a value at line 1 column 0"),
            (("vk", "openai", "m", "[1,]"), ValueError, "response_json is not valid JSON: trailing comma at line 1 column 4"),
            (("vk", "openai", "m", "{}\n{}"), ValueError,
             "response_json is not valid JSON: trailing characters at line 2 column 1"),
        ],
    )
    def test_failures_record_nothing(self, args, exc, message):
        gw = gateway()
        with pytest.raises(exc) as caught:
            gw.meter(*args)
        assert caught.value.args == (message,)
        assert gw.events() == []
        assert gw.spent("group:platform") == 0

    def test_unknown_key_is_reported_after_parsing(self):
        # Bad JSON is found before the key is looked up.
        gw = gateway()
        with pytest.raises(ValueError):
            gw.meter("nope", "openai", "m", "{")

    @pytest.mark.parametrize(
        "call, exc, message, note",
        [
            (lambda gw: gw.meter("vk"), TypeError,
             "Gateway.meter() missing 3 required positional arguments: 'provider', 'model', and 'response_json'", None),
            (lambda gw: gw.meter("vk", "p", "m"), TypeError,
             "Gateway.meter() missing 1 required positional argument: 'response_json'", None),
            (lambda gw: gw.meter("vk", "p", "m", "{}", None, None, 7), TypeError,
             "Gateway.meter() takes from 4 to 6 positional arguments but 7 were given", None),
            (lambda gw: gw.meter("vk", "p", "m", "{}", model="x"), TypeError,
             "Gateway.meter() got multiple values for argument 'model'", None),
            (lambda gw: gw.meter("vk", "p", "m", response="{}"), TypeError,
             "Gateway.meter() got an unexpected keyword argument 'response'", None),
            (lambda gw: gw.meter("vk", "p", "m", {}), TypeError, "'dict' object is not an instance of 'str'",
             "while processing 'response_json'"),
            (lambda gw: gw.meter("vk", "p", "m", "{}", route=1), TypeError, "'int' object is not an instance of 'str'",
             "while processing 'route'"),
            (lambda gw: gw.meter(1, 2, 3, 4), TypeError, "'int' object is not an instance of 'str'",
             "while processing 'virtual_key'"),
        ],
    )
    def test_argument_errors(self, call, exc, message, note):
        gw = gateway()
        with raises_exactly(exc, message, note):
            call(gw)
        assert gw.events() == []

    def test_none_session_and_route_equal_omitted(self):
        gw = gateway()
        a = gw.meter("vk", "openai", "m", "{}", None, None)
        b = gw.meter("vk", "openai", "m", "{}")
        assert (a["session_id"], a["route"], b["session_id"], b["route"]) == (None, None, None, None)


class TestMeterTokens:
    def test_counts_as_given(self):
        gw = gateway()
        ev = gw.meter_tokens("vk", "openai", "m", 10, 20, 3, 4, session_id="s", route="r")
        assert (ev["tokens_in"], ev["tokens_out"], ev["cache_creation_tokens"], ev["cache_read_tokens"]) == (10, 20, 3, 4)
        assert (ev["reasoning_tokens"], ev["reasoning_included"], ev["duration_ms"]) == (None, None, None)
        assert "cache_read_observation" not in ev
        assert list(ev) == [k for k in EVENT_KEYS if k != "cache_read_observation"]
        assert gw.spent("group:platform") == 37

    @pytest.mark.parametrize(
        "mapping, observation",
        [
            ({"status": "reported", "source": "caller_supplied"}, {"status": "reported", "source": "caller_supplied"}),
            ({"source": "origin_usage", "status": "malformed", "extra": 1}, {"status": "malformed", "source": "origin_usage"}),
            ({"status": "unsupported", "source": "explicit_capability"},
             {"status": "unsupported", "source": "explicit_capability"}),
            ({"status": "reported", "source": "explicit_capability"}, None),
            ({"status": "unsupported", "source": "origin_usage"}, None),
            ({"status": "Reported", "source": "caller_supplied"}, None),
            ({"status": "reported"}, None),
            ({"status": "reported", "source": 1}, None),
            ({"status": "reported", "source": "caller_supplied\ud800"}, None),
            ("reported", None),
            ([("status", "reported")], None),
            (42, None),
            (None, None),
        ],
    )
    def test_cache_read_observation(self, mapping, observation):
        gw = gateway()
        ev = gw.meter_tokens("vk", "openai", "m", 1, 1, cache_read_observation=mapping)
        assert ev.get("cache_read_observation") == observation
        assert gw.events()[0].get("cache_read_observation") == observation

    def test_observation_from_any_subscriptable(self):
        class Mapping:
            def __getitem__(self, key):
                return {"status": "absent", "source": "origin_usage"}[key]

        gw = gateway()
        ev = gw.meter_tokens("vk", "openai", "m", 1, 1, cache_read_observation=Mapping())
        assert ev["cache_read_observation"] == {"status": "absent", "source": "origin_usage"}

    def test_observation_mapping_that_raises_an_exception_is_ignored(self):
        class Broken:
            def __getitem__(self, key):
                raise RuntimeError("boom")

        gw = gateway()
        ev = gw.meter_tokens("vk", "openai", "m", 1, 1, cache_read_observation=Broken())
        assert "cache_read_observation" not in ev

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_observation_mapping_interrupt_propagates_and_records_nothing(self, interrupt):
        class Interrupting:
            def __getitem__(self, key):
                raise interrupt()

        gw = gateway()
        with pytest.raises(interrupt):
            gw.meter_tokens("vk", "openai", "m", 1, 1, cache_read_observation=Interrupting())
        assert gw.events() == []
        assert gw.spent("group:platform") == 0

    @pytest.mark.parametrize(
        "call, exc, message, note",
        [
            (lambda gw: gw.meter_tokens("vk", "p", "m", 1), TypeError,
             "Gateway.meter_tokens() missing 1 required positional argument: 'tokens_out'", None),
            (lambda gw: gw.meter_tokens("vk", "p", "m", None, 1), TypeError,
             "'NoneType' object cannot be interpreted as an integer", "while processing 'tokens_in'"),
            (lambda gw: gw.meter_tokens("vk", "p", "m", 1, -1), OverflowError,
             "can't convert negative int to unsigned", "while processing 'tokens_out'"),
            (lambda gw: gw.meter_tokens("vk", "p", "m", 1, 1, 2**64), OverflowError, "int too big to convert",
             "while processing 'cache_creation_tokens'"),
            (lambda gw: gw.meter_tokens("vk", "p", "m", 1, 1, cache_read_tokens=0.0), TypeError,
             "'float' object cannot be interpreted as an integer", "while processing 'cache_read_tokens'"),
            (lambda gw: gw.meter_tokens("vk", "p", "m", 1, 1, 0, 0, 5), TypeError,
             "'int' object is not an instance of 'str'", "while processing 'session_id'"),
            (lambda gw: gw.meter_tokens("vk", "p", "m", 1, 1, 0, 0, None, None, None, 1), TypeError,
             "Gateway.meter_tokens() takes from 5 to 10 positional arguments but 11 were given", None),
            (lambda gw: gw.meter_tokens("nope", "p", "m", 1, 1), KeyError, "'unknown virtual key: nope'", None),
        ],
    )
    def test_argument_errors(self, call, exc, message, note):
        gw = gateway()
        with raises_exactly(exc, message, note):
            call(gw)
        assert gw.events() == []


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class TestHostParsers:
    def test_parser_gets_the_text_and_its_result_is_read(self):
        seen = []

        def parser(text):
            seen.append(text)
            return {
                "tokens_in": 1,
                "tokens_out": 2,
                "cache_creation_tokens": 3,
                "cache_read_tokens": 4,
                "cache_read_observation": {"status": "reported", "source": "caller_supplied"},
                "reasoning_tokens": 5,
                "reasoning_included": False,
                "duration_ms": 6,
                "time_to_first_token_ms": 7,
            }

        gw = gateway()
        assert gw.register_parser("acme", parser) is None
        ev = gw.meter("solo", "acme", "m", "not json \u00e9")
        assert seen == ["not json \u00e9"]
        assert type(seen[0]) is str
        got = {k: ev[k] for k in ("tokens_in", "tokens_out", "cache_creation_tokens", "cache_read_tokens",
                                   "cache_read_observation", "reasoning_tokens", "reasoning_included",
                                   "duration_ms", "duration_source", "time_to_first_token_ms",
                                   "time_to_first_token_source")}
        assert got == {
            "tokens_in": 1, "tokens_out": 2, "cache_creation_tokens": 3, "cache_read_tokens": 4,
            "cache_read_observation": {"status": "reported", "source": "caller_supplied"},
            "reasoning_tokens": 5, "reasoning_included": False, "duration_ms": 6, "duration_source": "origin",
            "time_to_first_token_ms": 7, "time_to_first_token_source": "origin",
        }
        assert gw.spent("vk:solo") == 1 + 2 + 3 + 4 + 5

    @pytest.mark.parametrize("result", [{}, None, [], [1, 2], "tokens_in", 5, object()])
    def test_shapes_without_usage_give_every_default(self, result):
        gw = gateway()
        gw.register_parser("acme", lambda text: result)
        ev = gw.meter("solo", "acme", "m", "{}")
        assert (ev["tokens_in"], ev["tokens_out"], ev["cache_creation_tokens"], ev["cache_read_tokens"]) == (0, 0, 0, 0)
        assert (ev["reasoning_tokens"], ev["reasoning_included"], ev["duration_ms"]) == (None, None, None)
        assert "cache_read_observation" not in ev

    @pytest.mark.parametrize(
        "value, tokens_in",
        [(True, 1), (False, 0), (-1, 0), (2**64, 0), (2**64 - 1, 2**64 - 1), (5.0, 0), ("7", 0), (None, 0)],
    )
    def test_counter_values(self, value, tokens_in):
        gw = gateway()
        gw.register_parser("acme", lambda text: {"tokens_in": value})
        assert gw.meter("solo", "acme", "m", "")["tokens_in"] == tokens_in

    @pytest.mark.parametrize(
        "result, key, expected",
        [
            ({"duration_ms": 12.5}, "duration_ms", None),
            ({"duration_ms": -3}, "duration_ms", None),
            ({"time_to_first_token_ms": 0}, "time_to_first_token_ms", 0),
            ({"reasoning_included": 1}, "reasoning_included", None),
            ({"reasoning_included": True}, "reasoning_included", True),
            ({"reasoning_tokens": 0}, "reasoning_tokens", None),
        ],
    )
    def test_optional_values(self, result, key, expected):
        gw = gateway()
        gw.register_parser("acme", lambda text: result)
        assert gw.meter("solo", "acme", "m", "")[key] == expected

    def test_a_result_whose_items_raise_gives_defaults(self):
        class Flaky(dict):
            def __getitem__(self, key):
                if key == "tokens_out":
                    raise RuntimeError("flaky")
                return super().__getitem__(key)

        gw = gateway()
        gw.register_parser("acme", lambda text: Flaky(tokens_in=4, tokens_out=9, cache_read_tokens=1))
        ev = gw.meter("solo", "acme", "m", "")
        assert (ev["tokens_in"], ev["tokens_out"], ev["cache_read_tokens"]) == (4, 0, 1)

    @pytest.mark.parametrize(
        "parser, message",
        [
            (lambda text: (_ for _ in ()).throw(ValueError("no usage")), "custom parser for 'acme' failed: ValueError: no usage"),
            (42, "custom parser for 'acme' failed: TypeError: 'int' object is not callable"),
            (lambda: None, "custom parser for 'acme' failed: TypeError: TestHostParsers.<lambda>() takes 0 positional arguments but 1 was given"),
            (lambda text: 1 / 0, "custom parser for 'acme' failed: ZeroDivisionError: division by zero"),
            (lambda text: (_ for _ in ()).throw(Unprintable()),
             "custom parser for 'acme' failed: Unprintable: <exception str() failed>"),
        ],
    )
    def test_failing_parser_raises_value_error_and_records_nothing(self, parser, message):
        gw = gateway()
        gw.register_parser("acme", parser)
        with pytest.raises(ValueError) as caught:
            gw.meter("solo", "acme", "m", "{}")
        assert caught.value.args == (message,)
        assert gw.events() == []
        assert gw.meter("solo", "openai", "m", "{}")["request_id"].endswith("_0")

    # Interrupts are never the parser's answer: raised by the parser, by a
    # subscription of its result or by a counter's __index__, they propagate
    # unchanged and nothing is recorded.
    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_a_parser_raising_an_interrupt_propagates_it(self, interrupt):
        def parser(text):
            raise interrupt("stop")

        gw = gateway()
        gw.register_parser("acme", parser)
        with pytest.raises(interrupt):
            gw.meter("solo", "acme", "m", "{}")
        assert gw.events() == []

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
    def test_an_interrupt_while_reading_the_result_propagates(self, interrupt):
        class InterruptingResult:
            def __getitem__(self, key):
                if key == "tokens_out":
                    return 7
                raise interrupt()

        class InterruptingIndex:
            def __index__(self):
                raise interrupt()

        gw = gateway()
        for registered in (lambda text: InterruptingResult(),
                           lambda text: {"tokens_in": InterruptingIndex(), "tokens_out": 2}):
            gw.register_parser("acme", registered)
            with pytest.raises(interrupt):
                gw.meter("solo", "acme", "m", "{}")
        assert gw.events() == []

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
    def test_an_interrupt_inside_the_result_observation_mapping_propagates(self, interrupt):
        class InterruptingMapping:
            def __getitem__(self, key):
                raise interrupt()

        gw = gateway()
        gw.register_parser("acme", lambda text: {"tokens_in": 1, "cache_read_observation": InterruptingMapping()})
        with pytest.raises(interrupt):
            gw.meter("solo", "acme", "m", "{}")
        assert gw.events() == []

    def test_exact_provider_text_and_override_of_the_builtin(self):
        gw = gateway()
        gw.register_parser("anthropic", lambda text: {"tokens_in": 9})
        assert gw.meter("solo", "anthropic", "m", "<<not json>>")["tokens_in"] == 9
        # Any other spelling uses the built-in parser of its slug.
        assert gw.meter("solo", "Anthropic", "m", '{"usage":{"prompt_tokens":3}}')["tokens_in"] == 3
        with pytest.raises(ValueError):
            gw.meter("solo", "anthropic ", "m", "<<not json>>")

    def test_replacing_a_parser_releases_the_old_one(self):
        class Parser:
            def __init__(self, n):
                self.n = n

            def __call__(self, text):
                return {"tokens_in": self.n}

        gw = gateway()
        first = Parser(1)
        ref = weakref.ref(first)
        gw.register_parser("acme", first)
        del first
        assert ref() is not None
        gw.register_parser("acme", Parser(2))
        assert ref() is None
        assert gw.meter("solo", "acme", "m", "")["tokens_in"] == 2

    def test_parsers_are_released_with_the_gateway_even_in_a_cycle(self):
        class Parser:
            def __call__(self, text):
                return {}

        gw = gateway()
        parser = Parser()
        parser.gateway = gw  # a reference cycle through the Gateway
        ref = weakref.ref(parser)
        gw.register_parser("acme", parser)
        del gw, parser
        gc.collect()
        assert ref() is None

    def test_a_parser_may_call_back_into_the_same_gateway(self):
        gw = gateway()

        def parser(text):
            inner = gw.meter_tokens("solo", "openai", "inner", 1, 1)
            nested = gw.meter("solo", "openai", "nested", "{}")
            return {"tokens_in": gw.spent("vk:solo") + len(inner) * 0 + len(nested) * 0, "tokens_out": 1}

        gw.register_parser("acme", parser)
        outer = gw.meter("solo", "acme", "outer", "{}")
        models = [(e["model"], e["request_id"].rsplit("_", 1)[1]) for e in gw.events()]
        assert models == [("inner", "0"), ("nested", "1"), ("outer", "2")]
        assert outer["tokens_in"] == 2
        assert gw.spent("vk:solo") == 5

    def test_a_parser_may_replace_itself_while_running(self):
        gw = gateway()

        def first(text):
            gw.register_parser("acme", lambda text: {"tokens_in": 2})
            return {"tokens_in": 1}

        gw.register_parser("acme", first)
        del first
        assert gw.meter("solo", "acme", "m", "")["tokens_in"] == 1
        assert gw.meter("solo", "acme", "m", "")["tokens_in"] == 2

    def test_argument_errors(self):
        gw = gateway()
        with pytest.raises(TypeError) as caught:
            gw.register_parser("acme")
        assert str(caught.value) == "Gateway.register_parser() missing 1 required positional argument: 'parser'"
        with pytest.raises(TypeError) as caught:
            gw.register_parser(None, print)
        assert str(caught.value) == "'None' is not an instance of 'str'"
        assert caught.value.__notes__ == ["while processing 'provider'"]


class TestSink:
    def test_one_line_per_event_read_back(self, tmp_path):
        path = tmp_path / "usage.jsonl"
        gw = gateway(str(path))
        events = [
            gw.meter("vk", "anthropic", "claude", body("anthropic/decode/body_tool_use.response.json"), "s", "r\"\n"),
            gw.meter_tokens("solo", "openai", "m", 1, 2, cache_read_observation={"status": "reported",
                                                                                "source": "caller_supplied"}),
            gw.meter("solo", "gemini", "g", body("gemini/decode/body_implicit_cache_hit.response.json")),
        ]
        raw = path.read_bytes()
        assert raw.endswith(b"\n") and raw.count(b"\n") == 3
        lines = raw.decode("utf-8").splitlines()
        for line, event in zip(lines, events):
            assert " " not in line.replace("r\\\"\\n", "")
            parsed = json.loads(line)
            assert parsed == expected_line(event)
            assert list(parsed)[:6] == ["schema_version", "request_id", "occurred_at", "provider", "model", "backend"]
        assert gw.events() == events

    def test_appends_never_truncates_and_recreates(self, tmp_path):
        path = tmp_path / "usage.jsonl"
        path.write_text("earlier line\n")
        gw = gateway(str(path))
        gw.meter_tokens("solo", "openai", "m", 1, 1)
        assert path.read_text().splitlines()[0] == "earlier line"
        path.unlink()
        gw.meter_tokens("solo", "openai", "m", 1, 1)
        assert len(path.read_text().splitlines()) == 1

    @pytest.mark.parametrize("make_path", [lambda d: str(d / "missing" / "usage.jsonl"), lambda d: "", lambda d: str(d)])
    def test_an_unwritable_sink_loses_only_the_line(self, tmp_path, make_path):
        sink = make_path(tmp_path)
        gw = gateway(sink)
        ev = gw.meter_tokens("vk", "openai", "m", 4, 6)
        assert gw.events() == [ev]
        assert gw.spent("group:platform") == 10
        assert not (tmp_path / "missing").exists()

    def test_relative_path_resolves_against_the_working_directory(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        gw = gateway("rel.jsonl")
        gw.meter_tokens("solo", "openai", "m", 1, 1)
        assert len((tmp_path / "rel.jsonl").read_text().splitlines()) == 1


class TestEvents:
    def test_recording_order_and_fresh_copies(self):
        gw = gateway()
        for i in range(3):
            gw.meter_tokens("vk", "openai", f"m{i}", i, i)
        first = gw.events()
        assert [e["model"] for e in first] == ["m0", "m1", "m2"]
        first[0]["model"] = "changed"
        first.append({})
        again = gw.events()
        assert [e["model"] for e in again] == ["m0", "m1", "m2"]
        assert again[0] is not first[0]

    def test_events_equal_the_returned_dicts(self):
        gw = gateway()
        returned = [
            gw.meter("vk", "openai_responses", "m",
                     body("openai_responses/decode/body_cached_tokens_3072.response.json"), "s1"),
            gw.meter_tokens("solo", "x", "", 0, 0, route=""),
        ]
        assert gw.events() == returned

    def test_each_dict_holds_its_own_values_through_repeats_and_changes(self):
        # Values that repeat, settle, alternate and change with every call,
        # on both key layouts (with and without an observation); every dict,
        # returned or read back, must hold exactly its own call's values even
        # after earlier dicts were changed in place.
        observations = [None, {"status": "reported", "source": "caller_supplied"},
                        {"status": "absent", "source": "origin_usage"}]
        models = ["m", "m", "", "a-model-name-well-past-thirty-two-bytes-long", "m\u00e9"]
        counts = [0, 1, 1, 5, 1000, 2**64 - 1]
        rng = random.Random(7)
        gw = gateway()
        gw.register_parser("host", json.loads)
        expected = []
        for i in range(400):
            key = rng.choice(["vk", "vk", "solo"])
            model = rng.choice(models) if i % 50 < 40 else f"m{i}"
            session = rng.choice([None, "s", "s2"])
            route = rng.choice([None, "", "chat"])
            tin, tout = rng.choice(counts), rng.choice(counts)
            want = {"schema_version": "1", "provider": None, "model": model, "backend": "external",
                    "virtual_key_id": key, "subject_id": "alice" if key == "vk" else None,
                    "group_id": "platform" if key == "vk" else None, "route": route, "session_id": session,
                    "tokens_in": tin, "tokens_out": tout, "reasoning_tokens": None, "reasoning_included": None,
                    "cache_creation_tokens": 0, "cache_read_tokens": 0, "usage_completeness": "final",
                    "attempts": 1, "outcome": "success", "upstream_request_id": None, "gpu_seconds": None,
                    "duration_ms": None, "duration_source": None, "time_to_first_token_ms": None,
                    "time_to_first_token_source": None}
            if rng.random() < 0.5:
                observation = rng.choice(observations)
                cc, cr = rng.choice(counts), rng.choice(counts)
                want.update(provider="openai", cache_creation_tokens=cc, cache_read_tokens=cr)
                ev = gw.meter_tokens(key, "openai", model, tin, tout, cc, cr, session, route,
                                     dict(observation) if observation else None)
            else:
                observation = None
                reasoning = rng.choice([0, 0, 7])
                included = rng.choice([None, True, False])
                duration = rng.choice([None, 12, 12, 40])
                result = {"tokens_in": tin, "tokens_out": tout, "reasoning_tokens": reasoning}
                if included is not None:
                    result["reasoning_included"] = included
                if duration is not None:
                    result["duration_ms"] = result["time_to_first_token_ms"] = duration
                want.update(provider="host", reasoning_tokens=reasoning or None, reasoning_included=included)
                if duration is not None:
                    want.update(duration_ms=duration, duration_source="origin", time_to_first_token_ms=duration,
                                time_to_first_token_source="origin")
                ev = gw.meter(key, "host", model, json.dumps(result), session, route)
            if observation:
                want["cache_read_observation"] = dict(observation)
            want = {k: want[k] for k in EVENT_KEYS if k in want}
            assert REQUEST_ID.match(ev["request_id"]).group(2) == str(i)
            assert OCCURRED_AT.match(ev["occurred_at"])
            got = {k: v for k, v in ev.items() if k not in ("request_id", "occurred_at")}
            assert list(got) == list(want) and got == want, i
            expected.append(want)
            if observation:
                ev["cache_read_observation"]["status"] = "changed"
            ev["model"] = ev["tokens_in"] = "changed"
        stored = [{k: v for k, v in ev.items() if k not in ("request_id", "occurred_at")} for ev in gw.events()]
        assert stored == expected

    def test_dicts_stay_right_when_a_collection_meters_again_while_one_is_made(self):
        # A finaliser run by a garbage collection inside meter_tokens meters
        # again with values the outer call shares; each dict must still hold
        # only its own call's values.
        gw = gateway()
        observation = {"status": "reported", "source": "caller_supplied"}
        step = [0]
        inner = []

        class Reenter:
            def __init__(self):
                self.cycle = self  # only a collection frees it

            def __del__(self):
                i = step[0]
                inner.append((i, gw.meter_tokens("solo", "openai", "inner", 7, i // 3, 0, i // 5, None, None,
                                                 observation)))

        def want(model, key, tin, tout, cr, session, route):
            return {"schema_version": "1", "provider": "openai", "model": model, "backend": "external",
                    "virtual_key_id": key, "subject_id": "alice" if key == "vk" else None,
                    "group_id": "platform" if key == "vk" else None, "route": route, "session_id": session,
                    "tokens_in": tin, "tokens_out": tout, "reasoning_tokens": None, "reasoning_included": None,
                    "cache_creation_tokens": 0, "cache_read_tokens": cr, "cache_read_observation": dict(observation),
                    "usage_completeness": "final", "attempts": 1, "outcome": "success",
                    "upstream_request_id": None, "gpu_seconds": None, "duration_ms": None, "duration_source": None,
                    "time_to_first_token_ms": None, "time_to_first_token_source": None}

        def own(ev):
            return {k: v for k, v in ev.items() if k not in ("request_id", "occurred_at")}

        old = gc.get_threshold()
        gc.collect()
        gc.set_threshold(1)
        try:
            outer = []
            for i in range(300):
                step[0] = i
                Reenter()
                outer.append((i, gw.meter_tokens("vk", "openai", "outer", i % 2, i // 3, 0, i // 5, "s", "r",
                                                 observation)))
        finally:
            gc.set_threshold(*old)
        gc.collect()
        assert len(inner) > 100
        for i, ev in outer:
            assert own(ev) == want("outer", "vk", i % 2, i // 3, i // 5, "s", "r"), i
        for i, ev in inner:
            assert own(ev) == want("inner", "solo", 7, i // 3, i // 5, None, None), i

    def test_takes_no_arguments(self):
        with pytest.raises(TypeError) as caught:
            gateway().events(1)
        assert str(caught.value) == "Gateway.events() takes no arguments (1 given)"


def rows(gw, dimension, cap=None):
    return json.loads(gw.usage_snapshot_json(dimension, cap))


class TestSnapshots:
    @pytest.fixture
    def gw(self):
        gw = Gateway()
        gw.add_virtual_key("ka", "alice", "g1")
        gw.add_virtual_key("kb", "bob")
        gw.meter_tokens("ka", "openai", "gpt", 10, 5, session_id="s1")
        gw.meter_tokens("ka", "anthropic", "claude", 1, 1, session_id="s1")
        gw.meter_tokens("kb", "openai", "gpt", 100, 0)
        return gw

    @pytest.mark.parametrize(
        "dimension, keyed",
        [
            ("subject", [("bob", 100), ("alice", 17)]),
            (" User ", [("bob", 100), ("alice", 17)]),
            ("group", [("(none)", 100), ("g1", 17)]),
            ("provider", [("openai", 115), ("anthropic", 2)]),
            ("model", [("gpt", 115), ("claude", 2)]),
            ("key", [("kb", 100), ("ka", 17)]),
            ("VIRTUAL_KEY", [("kb", 100), ("ka", 17)]),
            ("session", [("(none)", 100), ("s1", 17)]),
            ("run", [("(none)", 117)]),
            ("total", [("total", 117)]),
        ],
    )
    def test_every_dimension(self, gw, dimension, keyed):
        got = rows(gw, dimension)
        assert [(r["key"], r["billable_tokens"]) for r in got] == keyed
        assert sum(r["calls"] for r in got) == 3

    def test_row_format(self, gw):
        text = gw.usage_snapshot_json("total")
        assert text == (
            '[{"key":"total","calls":3,"tokens_in":111,"tokens_out":6,"cache_creation_tokens":0,'
            '"cache_read_tokens":0,"cache_read_coverage":{"reported":0,"absent":0,"malformed":0,'
            '"unsupported":0,"unknown":3},"reasoning_tokens":0,"billable_tokens":117}]'
        )

    def test_latency_and_coverage_from_parsed_bodies(self):
        gw = gateway()
        for duration in (10, 30, 20, 40):
            gw.meter("solo", "openai", "m", '{"usage":{"duration_ms":%d,"prompt_tokens_details":{"cached_tokens":1},'
                     '"prompt_tokens":5}}' % duration)
        (row,) = rows(gw, "total")
        assert row["latency"] == {"samples": 4, "p50_ms": 20, "p95_ms": 40}
        assert row["cache_read_coverage"]["reported"] == 4

    @pytest.mark.parametrize("cap, keys", [(None, ["s3", "s2", "s1"]), (1, ["(overflow)", "s1"]),
                                           (0, ["(overflow)"]), (2**64 - 1, ["s3", "s2", "s1"])])
    def test_cap(self, cap, keys):
        gw = gateway()
        for n, session in enumerate(["s1", "s2", "s3"], start=1):
            gw.meter_tokens("solo", "openai", "m", n, 0, session_id=session)
        got = rows(gw, "session", cap)
        assert [r["key"] for r in got] == keys
        assert sum(r["billable_tokens"] for r in got) == 6

    def test_empty(self):
        assert Gateway().usage_snapshot_json("total") == "[]"

    @pytest.mark.parametrize(
        "dimension, quoted",
        [
            ("keys", '"keys"'),
            ("", '""'),
            ("sub ject", '"sub ject"'),
            ('a"b\\c', '"a\\"b\\\\c"'),
            ("\t\r\n\0", '"\\t\\r\\n\\0"'),
            ("\x07\x7f", '"\\u{7}\\u{7f}"'),
            ("caf\u00e9", '"caf\u00e9"'),
            # Separators other than the space, private use, unassigned code points and
            # grapheme extenders are not printable either.
            ("x\u00a0y", '"x\\u{a0}y"'),
            ("\u3000", '"\\u{3000}"'),
            ("tot\u2003al", '"tot\\u{2003}al"'),
            ("\ue000", '"\\u{e000}"'),
            ("\u0378", '"\\u{378}"'),
            ("a\u0301", '"a\\u{301}"'),
            ("\u200b", '"\\u{200b}"'),
            ("\U0001f600", '"\U0001f600"'),
        ],
    )
    def test_unknown_dimension(self, dimension, quoted):
        with pytest.raises(ValueError) as caught:
            gateway().usage_snapshot_json(dimension)
        assert caught.value.args == (
            "unknown usage dimension " + quoted + "; expected one of subject, group, provider, model, key, session, total",
        )

    @pytest.mark.parametrize(
        "call, exc, message, note",
        [
            (lambda gw: gw.usage_snapshot_json(), TypeError,
             "Gateway.usage_snapshot_json() missing 1 required positional argument: 'dimension'", None),
            (lambda gw: gw.usage_snapshot_json("total", -1), OverflowError, "can't convert negative int to unsigned",
             "while processing 'cap'"),
            (lambda gw: gw.usage_snapshot_json("total", cap=1.5), TypeError,
             "'float' object cannot be interpreted as an integer", "while processing 'cap'"),
            (lambda gw: gw.usage_snapshot_json(dimension=None), TypeError, "'None' is not an instance of 'str'",
             "while processing 'dimension'"),
            (lambda gw: gw.usage_snapshot_json("total", None, 1), TypeError,
             "Gateway.usage_snapshot_json() takes from 1 to 2 positional arguments but 3 were given", None),
        ],
    )
    def test_argument_errors(self, call, exc, message, note):
        with raises_exactly(exc, message, note):
            call(gateway())


class TestThreads:
    def test_concurrent_metering_loses_and_interleaves_nothing(self, tmp_path):
        path = tmp_path / "usage.jsonl"
        gw = Gateway(str(path))
        threads_count, per_thread = 8, 250
        for t in range(threads_count):
            gw.add_virtual_key(f"k{t}", f"user{t}", "shared")
        gw.register_parser("acme", lambda text: {"tokens_in": len(text), "tokens_out": gw.spent("group:shared") * 0})
        body_text = body("openai_responses/decode/body_cached_tokens_3072.response.json")
        start = threading.Barrier(threads_count)
        errors = []

        def work(t):
            try:
                start.wait()
                for i in range(per_thread):
                    route = f"t{t}-{i}"
                    if i % 3 == 0:
                        gw.meter(f"k{t}", "openai_responses", "m", body_text, route=route)
                    elif i % 3 == 1:
                        gw.meter("k%d" % t, "acme", "m", "x" * 10, route=route)
                    else:
                        gw.meter_tokens(f"k{t}", "openai", "m", 1, 1, route=route)
            except BaseException as exc:  # pragma: no cover - reported below
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(threads_count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []

        total = threads_count * per_thread
        events = gw.events()
        assert len(events) == total
        assert [int(e["request_id"].rsplit("_", 1)[1]) for e in events] == list(range(total))
        assert sorted(e["route"] for e in events) == sorted(f"t{t}-{i}" for t in range(threads_count)
                                                          for i in range(per_thread))
        lines = path.read_text(encoding="utf-8").splitlines()
        assert len(lines) == total
        assert [json.loads(line) for line in lines] == [expected_line(e) for e in events]
        expected_spend = sum(e["tokens_in"] + e["tokens_out"] + e["cache_read_tokens"] for e in events)
        assert gw.spent("group:shared") == expected_spend
        (row,) = rows(gw, "total")
        assert (row["calls"], row["billable_tokens"]) == (total, expected_spend)
