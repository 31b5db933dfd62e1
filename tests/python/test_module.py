import korvel_gateway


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
