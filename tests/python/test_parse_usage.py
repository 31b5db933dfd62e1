"""parse_usage: the built-in usage parsers of the seven dialects from Python."""

import pytest

import korvel_gateway
from conftest import body, raises_exactly

KEYS = [
    "tokens_in",
    "tokens_out",
    "cache_creation_tokens",
    "cache_read_tokens",
    "cache_read_observation",
    "reasoning_tokens",
    "reasoning_included",
    "duration_ms",
    "time_to_first_token_ms",
]


def usage(tokens_in, tokens_out, *, creation=0, read=0, status="absent", reasoning=0, included=True):
    out = {
        "tokens_in": tokens_in,
        "tokens_out": tokens_out,
        "cache_creation_tokens": creation,
        "cache_read_tokens": read,
        "cache_read_observation": {"status": status, "source": "origin_usage"},
        "reasoning_tokens": reasoning,
        "reasoning_included": included,
        "duration_ms": None,
        "time_to_first_token_ms": None,
    }
    return out


@pytest.mark.parametrize(
    "provider, fixture, expected",
    [
        ("openai", "openai_chat/decode/body_text.response.json", usage(14, 37)),
        ("anthropic", "anthropic/decode/body_tool_use.response.json", usage(701, 93, status="reported")),
        (
            "gemini",
            "gemini/decode/body_implicit_cache_hit.response.json",
            usage(770, 15, read=11243, status="reported", reasoning=73, included=False),
        ),
        (
            "openai_responses",
            "openai_responses/decode/body_cached_tokens_3072.response.json",
            usage(4171, 423, read=3072, status="reported", reasoning=58),
        ),
        (
            "responses",
            "openai_responses/decode/body_reasoning_encrypted_message.response.json",
            usage(865, 163, status="reported", reasoning=128),
        ),
        ("cohere", "cohere/decode/body_text.response.json", usage(12, 7)),
        ("ollama", "ollama/decode/doc_chat_body.response.json", usage(26, 298)),
        # The slug is compared byte for byte: these read as Chat Completions.
        ("Anthropic", "anthropic/decode/body_tool_use.response.json", usage(0, 0)),
        (" gemini", "gemini/decode/body_implicit_cache_hit.response.json", usage(0, 0, included=None)),
    ],
)
def test_recorded_bodies(provider, fixture, expected):
    got = korvel_gateway.parse_usage(provider, body(fixture))
    assert list(got.items()) == list(expected.items())


def test_empty_object_has_zero_counts_and_an_absent_observation():
    got = korvel_gateway.parse_usage("openai", "{}")
    assert list(got) == KEYS
    assert got == usage(0, 0, included=None)


def test_origin_latencies_and_reasoning():
    got = korvel_gateway.parse_usage(
        "groq",
        ' {"usage":{"prompt_tokens":100,"completion_tokens":20,"duration_ms":1234.5,'
        '"time_to_first_token_ms":7,"prompt_tokens_details":{"cached_tokens":30},'
        '"completion_tokens_details":{"reasoning_tokens":5}}} ',
    )
    assert got == {
        "tokens_in": 70,
        "tokens_out": 20,
        "cache_creation_tokens": 0,
        "cache_read_tokens": 30,
        "cache_read_observation": {"status": "reported", "source": "origin_usage"},
        "reasoning_tokens": 5,
        "reasoning_included": True,
        "duration_ms": 1235,
        "time_to_first_token_ms": 7,
    }


def test_malformed_cache_counter_is_observed_as_malformed():
    got = korvel_gateway.parse_usage(
        "anthropic", '{"usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":"x"}}'
    )
    assert got["cache_read_observation"] == {"status": "malformed", "source": "origin_usage"}


def test_counters_past_two_to_the_32_survive():
    got = korvel_gateway.parse_usage(
        "anthropic", '{"usage":{"input_tokens":1,"output_tokens":7,"cache_read_input_tokens":90000000000}}'
    )
    assert got["cache_read_tokens"] == 90_000_000_000


def test_returns_a_new_dict_each_call():
    a = korvel_gateway.parse_usage("openai", "{}")
    a["tokens_in"] = 99
    a["cache_read_observation"]["status"] = "x"
    assert korvel_gateway.parse_usage("openai", "{}") == usage(0, 0, included=None)


def test_keywords_and_str_subclasses():
    class S(str):
        pass

    got = korvel_gateway.parse_usage(response_json=S('{"eval_count":3}'), provider=S("ollama"))
    assert (got["tokens_in"], got["tokens_out"]) == (0, 3)


def test_host_parsers_play_no_part():
    gw = korvel_gateway.Gateway()
    gw.register_parser("acme", lambda text: {"tokens_in": 5})
    assert korvel_gateway.parse_usage("acme", "{}")["tokens_in"] == 0


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "response_json is not valid JSON: EOF while parsing a value at line 1 column 0"),
        ("{} x", "response_json is not valid JSON: trailing characters at line 1 column 4"),
        ('{"usage":', "response_json is not valid JSON: EOF while parsing a value at line 1 column 9"),
        ("{'a':1}", "response_json is not valid JSON: key must be a string at line 1 column 2"),
    ],
)
def test_invalid_json(text, message):
    with pytest.raises(ValueError) as caught:
        korvel_gateway.parse_usage("openai", text)
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: korvel_gateway.parse_usage(), TypeError,
         "parse_usage() missing 2 required positional arguments: 'provider' and 'response_json'", None),
        (lambda: korvel_gateway.parse_usage("openai"), TypeError,
         "parse_usage() missing 1 required positional argument: 'response_json'", None),
        (lambda: korvel_gateway.parse_usage("a", "{}", "x"), TypeError,
         "parse_usage() takes 2 positional arguments but 3 were given", None),
        (lambda: korvel_gateway.parse_usage("a", "{}", body="x"), TypeError,
         "parse_usage() got an unexpected keyword argument 'body'", None),
        (lambda: korvel_gateway.parse_usage("a", provider="b"), TypeError,
         "parse_usage() got multiple values for argument 'provider'", None),
        (lambda: korvel_gateway.parse_usage(None, "{}"), TypeError,
         "'None' is not an instance of 'str'", "while processing 'provider'"),
        (lambda: korvel_gateway.parse_usage("openai", b"{}"), TypeError,
         "'bytes' object is not an instance of 'str'", "while processing 'response_json'"),
    ],
)
def test_argument_errors(call, exc, message, note):
    with raises_exactly(exc, message, note):
        call()


def test_lone_surrogate_raises_the_encoding_error_with_a_note():
    with pytest.raises(UnicodeEncodeError) as caught:
        korvel_gateway.parse_usage("openai", '{"a":"\ud800"}')
    assert caught.value.__notes__ == ["while processing 'response_json'"]


def test_text_signature_and_doc():
    fn = korvel_gateway.parse_usage
    assert fn.__text_signature__ == "(provider, response_json)"
    assert fn.__doc__ == (
        "Parse a provider response body (JSON string) into the neutral token breakdown. `provider`\n"
        "selects the parser: `anthropic` \u2192 the Anthropic Messages shape; anything else \u2192 the\n"
        "OpenAI-compatible shape."
    )
    assert fn.__self__ is korvel_gateway
