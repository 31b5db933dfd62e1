"""Catalogue functions, header maps and KorvelProviderError texts."""

import json

import pytest

import korvel_gateway
from korvel_gateway import ProviderRuntime, provider_descriptor_json, provider_models_json, provider_spec
from conftest import raises_exactly

NOT_A_MAP = "headers_json must be a string map: "
BAD_NAME = "invalid header name: invalid HTTP header name"
BAD_VALUE = "invalid header value: failed to parse header value"


class TestProviderSpec:
    def test_preset_found_trimmed_and_case_folded(self):
        spec = provider_spec("  OpenAI \t")
        assert list(spec) == ["slug", "aliases", "base_url"]
        assert spec == {"slug": "openai", "aliases": [], "base_url": "https://api.openai.com/v1"}

    def test_model_none_is_the_same_as_no_model(self):
        assert provider_spec("openai", None) == provider_spec("openai") == provider_spec("openai", model=None)

    @pytest.mark.parametrize("name", ["anthropic", "gemini", "cohere", "ollama", " Nope ", ""])
    def test_unknown_echoes_the_argument(self, name):
        with raises_exactly(KeyError, repr("unknown provider: " + name)) as caught:
            provider_spec(name)
        assert caught.value.args == ("unknown provider: " + name,)

    def test_argument_errors(self):
        with raises_exactly(TypeError, "provider_spec() missing 1 required positional argument: 'provider'"):
            provider_spec()
        with raises_exactly(TypeError, "'int' object is not an instance of 'str'", "while processing 'model'"):
            provider_spec("openai", 3)


class TestDescriptors:
    def test_native_family_descriptor(self):
        doc = json.loads(provider_descriptor_json("Claude "))
        assert doc["slug"] == "anthropic"
        assert doc["endpoint_family"] == "anthropic_messages"
        assert doc["base_url"] == "https://api.anthropic.com"

    def test_preset_descriptor_is_compact_and_carries_models(self):
        text = provider_descriptor_json("openai")
        assert " " not in text.replace("GPT-5 Chat", "")
        models = json.loads(provider_models_json("openai"))
        assert [m["id"] for m in models] == ["gpt-5", "gpt-5-chat-latest"]
        assert json.loads(text)["models"] == models

    def test_models_of_a_family_without_curated_models(self):
        assert provider_models_json("cohere") == "[]"

    @pytest.mark.parametrize("fn", [provider_descriptor_json, provider_models_json])
    def test_unknown_keeps_blanks(self, fn):
        with pytest.raises(KeyError) as caught:
            fn("  mystery  ")
        assert caught.value.args == ("unknown provider: " + "  mystery  ",)


def compat(headers_json):
    return ProviderRuntime().openai_compat("p", "http://127.0.0.1:9", "k", headers_json=headers_json)


class TestHeaderMaps:
    @pytest.mark.parametrize(
        "text, message",
        [
            ("", NOT_A_MAP + "EOF while parsing a value at line 1 column 0"),
            ("  ", NOT_A_MAP + "EOF while parsing a value at line 1 column 2"),
            ("null", NOT_A_MAP + "invalid type: null, expected a map at line 1 column 4"),
            ("[]", NOT_A_MAP + "invalid type: sequence, expected a map at line 1 column 0"),
            ('[["a","b"]]', NOT_A_MAP + "invalid type: sequence, expected a map at line 1 column 0"),
            ('"x"', NOT_A_MAP + 'invalid type: string "x", expected a map at line 1 column 3'),
            ('{"a":1}', NOT_A_MAP + "invalid type: integer `1`, expected a string at line 1 column 6"),
            ('{"a":true}', NOT_A_MAP + "invalid type: boolean `true`, expected a string at line 1 column 9"),
            ('{"a":{}}', NOT_A_MAP + "invalid type: map, expected a string at line 1 column 5"),
            ('{"a":"b"} x', NOT_A_MAP + "trailing characters at line 1 column 11"),
            ('{"a":"b\nc"}', NOT_A_MAP
             + "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"),
            ('{"a b":"v"}', BAD_NAME),
            ('{"a:b":"v"}', BAD_NAME),
            ('{"":"v"}', BAD_NAME),
            ('{"\u00e9":"v"}', BAD_NAME),
            ('{"a":"b\\nc"}', BAD_VALUE),
            ('{"a":"\\u007f"}', BAD_VALUE),
            ('{"a":"\\u0000"}', BAD_VALUE),
        ],
    )
    def test_rejected(self, text, message):
        with raises_exactly(ValueError, message):
            compat(text)

    @pytest.mark.parametrize(
        "text",
        [None, "{}", ' {"x-a":"1"} ', '{"x-a":"\\t v \\u00e9 "}', '{"x-a":""}', '{"X-A":"1","x-a":"2"}',
         '{"' + "a" * 65535 + '":"v"}'],
    )
    def test_accepted(self, text):
        assert compat(text).provider == "p"

    def test_name_of_65536_bytes_is_rejected(self):
        with raises_exactly(ValueError, BAD_NAME):
            compat('{"' + "a" * 65536 + '":"v"}')

    def test_header_errors_raise_before_anything_else(self):
        provider = compat(None)
        with raises_exactly(ValueError, NOT_A_MAP + "invalid type: null, expected a map at line 1 column 4"):
            provider.complete_json("{not json", "null")
        with raises_exactly(ValueError, BAD_NAME):
            provider.stream_json("{}", '{"a b":"1"}')
