import importlib.metadata

import pytest

import korvel_gateway
from conftest import gateway, raises_exactly


def test_all_lists_the_exports_in_order():
    assert korvel_gateway.__all__[:5] == [
        "__doc__",
        "KorvelProviderError",
        "wire_contract_version",
        "chat_contract_version",
        "chat_contract_minor",
    ]


def test_module_doc():
    assert korvel_gateway.__doc__ == "Korvel \u2014 the metering layer for AI agents (in-process Python middleware)."
    assert len(korvel_gateway.__doc__.encode()) == 75


def test_distribution_lists_no_project_urls():
    # The project has no public home, so its metadata names none (no placeholder addresses).
    assert importlib.metadata.metadata("korvel_gateway").get_all("Project-URL") is None


def test_provider_error_is_a_runtime_error():
    err = korvel_gateway.KorvelProviderError
    assert err.__mro__ == (err, RuntimeError, Exception, BaseException, object)
    assert err.__module__ == "korvel_gateway"
    assert err.__qualname__ == "KorvelProviderError"
    assert err.__doc__.startswith("Provider-boundary error. The exception message is a serialized ProviderErrorV1")
    try:
        raise err('{"code":"timeout"}')
    except RuntimeError as caught:
        assert caught.args == ('{"code":"timeout"}',)


def test_contract_versions():
    assert korvel_gateway.wire_contract_version() == "1"
    assert korvel_gateway.chat_contract_version() == "1"
    assert korvel_gateway.chat_contract_minor() == 10
    assert korvel_gateway.wire_contract_version is not korvel_gateway.chat_contract_version
    assert korvel_gateway.wire_contract_version.__doc__ != korvel_gateway.chat_contract_version.__doc__


def test_functions_are_bound_to_the_module():
    fn = korvel_gateway.chat_contract_minor
    assert fn.__self__ is korvel_gateway
    assert fn.__module__ == "korvel_gateway"
    assert fn.__text_signature__ == "()"
    assert korvel_gateway.wire_contract_version.__doc__ == (
        "The usage-event wire-contract major version this build targets."
    )


def test_functions_take_no_arguments():
    import pytest

    with pytest.raises(TypeError):
        korvel_gateway.chat_contract_minor(1)


ALL_IN_ORDER = [
    "__doc__",
    "KorvelProviderError",
    "wire_contract_version",
    "chat_contract_version",
    "chat_contract_minor",
    "parse_usage",
    "provider_spec",
    "provider_descriptor_json",
    "provider_models_json",
    "chat_contract_schema_json",
    "ProviderRuntime",
    "TypedProvider",
    "TypedEventStreamIter",
    "Gateway",
]


def test_all_keeps_the_fixed_order_of_the_names_present():
    present = [name for name in ALL_IN_ORDER if name == "__doc__" or hasattr(korvel_gateway, name)]
    assert korvel_gateway.__all__ == present
    assert {"parse_usage", "Gateway"} <= set(korvel_gateway.__all__)
    for name in korvel_gateway.__all__:
        assert getattr(korvel_gateway, name) is not None


def _binder_cases():
    gw = korvel_gateway.Gateway()
    return [
        # Missing names: one alone, two joined by "and", three or more with a serial comma.
        (lambda: gw.spent(), "Gateway.spent() missing 1 required positional argument: 'scope'"),
        (lambda: gw.set_budget(), "Gateway.set_budget() missing 2 required positional arguments: 'scope' and 'tokens'"),
        (lambda: gw.meter(), "Gateway.meter() missing 4 required positional arguments: "
                             "'virtual_key', 'provider', 'model', and 'response_json'"),
        (lambda: gw.meter_tokens("k", "p", tokens_out=1),
         "Gateway.meter_tokens() missing 2 required positional arguments: 'model' and 'tokens_in'"),
        (lambda: korvel_gateway.parse_usage(response_json="{}"),
         "parse_usage() missing 1 required positional argument: 'provider'"),
        # Surplus positional arguments: the fixed and the ranged form, "was" and "were".
        (lambda: gw.check_budget("s", 1, 2), "Gateway.check_budget() takes 2 positional arguments but 3 were given"),
        (lambda: gw.usage_snapshot_json("a", 1, 2),
         "Gateway.usage_snapshot_json() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: korvel_gateway.Gateway(None, None),
         "Gateway.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        # Keywords: unknown, and a parameter given twice; the first offending keyword wins.
        (lambda: gw.spent(scope="a", other=1, more=2), "Gateway.spent() got an unexpected keyword argument 'other'"),
        (lambda: gw.register_parser("p", print, provider="q"),
         "Gateway.register_parser() got multiple values for argument 'provider'"),
        (lambda: korvel_gateway.parse_usage("a", "b", provider="c", x=1),
         "parse_usage() got multiple values for argument 'provider'"),
        # Surplus positionals are reported before keyword problems and missing names.
        (lambda: gw.spent("a", "b", zzz=1), "Gateway.spent() takes 1 positional arguments but 2 were given"),
    ]


def test_binder_messages():
    import pytest

    for call, message in _binder_cases():
        with pytest.raises(TypeError) as caught:
            call()
        assert caught.value.args == (message,)
        assert getattr(caught.value, "__notes__", None) is None


def test_conversion_failures_keep_their_exception_and_gain_a_note():
    import pytest

    gw = korvel_gateway.Gateway()
    with pytest.raises(OverflowError) as caught:
        gw.set_budget("s", -5)
    assert caught.value.__notes__ == ["while processing 'tokens'"]
    with pytest.raises(UnicodeEncodeError) as caught:
        gw.spent("\udcff")
    assert caught.value.__notes__ == ["while processing 'scope'"]

    class Sub(str):
        pass

    assert gw.spent(Sub("x")) == 0


def test_provider_error_docstring():
    assert korvel_gateway.KorvelProviderError.__doc__ == (
        "Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload "
        "(code, message, retryable, http_status, provider, request_id, details) so consumers can branch on "
        "typed fields without string-sniffing arbitrary RuntimeErrors. Subclasses RuntimeError, so pre-typed "
        "consumers keep working."
    )


def test_contract_function_docstrings():
    minor = korvel_gateway.chat_contract_minor.__doc__
    assert minor == (
        "Additive growth counter within the v1 chat contract (W3c). Consumers\n"
        "feature-detect this export \u2014 an older binding without it reads as minor 0\n"
        "\u2014 and gate trust in newer additive fields on a minimum minor."
    )
    lines = korvel_gateway.chat_contract_version.__doc__.split("\n")
    assert len(lines) == 4
    assert lines[0] == "The neutral chat-contract (ChatRequestV1/ChatStreamEventV1) major version this"
    assert lines[1].startswith("build targets. Today equal to `wire_contract_version()` (")
    assert lines[2].endswith("exported separately so a future split cannot silently")
    assert lines[3] == "invalidate consumer handshakes that validate the chat contract."
    for fn in ("wire_contract_version", "chat_contract_version", "chat_contract_minor"):
        assert getattr(korvel_gateway, fn).__text_signature__ == "()"


BAD = "a\ud800"


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda gw: korvel_gateway.Gateway(BAD), "sink_path"),
        (lambda gw: gw.add_virtual_key("k", upstream=BAD), "upstream"),
        (lambda gw: gw.add_virtual_key("k", None, BAD), "group"),
        (lambda gw: gw.meter("vk", "openai", "m", "{}", session_id=BAD), "session_id"),
        (lambda gw: gw.meter_tokens("vk", BAD, "m", 1, 1), "provider"),
        (lambda gw: gw.usage_snapshot_json(BAD), "dimension"),
        (lambda gw: korvel_gateway.parse_usage(BAD, "{}"), "provider"),
    ],
)
def test_lone_surrogates_raise_the_encoding_error_with_the_note(call, param):
    gw = gateway()
    message = "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"
    with raises_exactly(UnicodeEncodeError, message, f"while processing '{param}'"):
        call(gw)
    assert gw.events() == []
