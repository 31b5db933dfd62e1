"""ProviderRuntime factories and TypedProvider calls end to end against a loopback server."""

import asyncio
import json
import math
import threading

import pytest

import korvel_gateway
from korvel_gateway import KorvelProviderError, ProviderRuntime, TypedEventStreamIter, TypedProvider
from conftest import body, raises_exactly
from provider_server import Answer, json_answer, sse_answer

REQUEST = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]})
UNSUPPORTED_PROTOCOL = "unsupported protocol {}; expected 'chat_completions', 'responses', or 'chatgpt_responses'"
ONLY_NATIVE = (
    "auth_scheme {} is only valid for the Anthropic or Gemini protocol; other families always authenticate with "
    "'Authorization: Bearer' (auth_scheme=\"bearer\" is accepted there as a no-op)"
)


def compat(server, **options):
    return ProviderRuntime().openai_compat("openai", server.url, "sk-test", **options)


def error_document(caught):
    assert len(caught.value.args) == 1
    return json.loads(caught.value.args[0])


# ---------------------------------------------------------------------------
# Classes and registration


class TestClasses:
    def test_all_has_the_fourteen_names_in_order(self):
        assert korvel_gateway.__all__ == [
            "__doc__", "KorvelProviderError", "wire_contract_version", "chat_contract_version",
            "chat_contract_minor", "parse_usage", "provider_spec", "provider_descriptor_json",
            "provider_models_json", "chat_contract_schema_json", "ProviderRuntime", "TypedProvider",
            "TypedEventStreamIter", "Gateway",
        ]

    @pytest.mark.parametrize("cls", [TypedProvider, TypedEventStreamIter])
    def test_not_instantiable(self, cls):
        with pytest.raises(TypeError):
            cls()

    def test_class_facts(self):
        for cls in (ProviderRuntime, TypedProvider, TypedEventStreamIter):
            assert cls.__module__ == "builtins"
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})
        assert TypedProvider.__qualname__ == "TypedProvider"
        assert ProviderRuntime.__text_signature__ == "()"
        assert ProviderRuntime.__doc__.startswith("Persistent typed provider factory. ")
        assert TypedProvider.__doc__ == (
            "A persistent provider handle accepting and returning Korvel chat-contract v1 JSON documents.")
        assert TypedEventStreamIter.__doc__ is None
        assert not hasattr(TypedEventStreamIter, "__next__")

    def test_methods_carry_signatures(self):
        assert ProviderRuntime.openai_compat.__doc__ is None
        assert ProviderRuntime.openai_compat.__text_signature__ == (
            "($self, provider, base_url, api_key, timeout_secs=None, stream_idle_timeout_secs=None, "
            "max_retries=None, headers_json=None)")
        assert ProviderRuntime.provider.__text_signature__.endswith("auth_scheme=None, protocol=None)")
        assert TypedProvider.complete_json.__text_signature__ == "($self, request_json, wire_headers_json=None)"
        assert TypedProvider.complete_json.__doc__.splitlines()[0] == (
            "`wire_headers_json` (optional, TD-0022 D1): per-call wire headers \u2014 a string map sent")
        assert TypedProvider.stream_json.__doc__ == (
            "`wire_headers_json` (optional, TD-0022 D1): per-call wire headers, as `complete_json`.")

    def test_runtime_takes_no_arguments(self):
        ProviderRuntime()
        with pytest.raises(TypeError):
            ProviderRuntime(1)
        with pytest.raises(TypeError):
            ProviderRuntime(x=1)


# ---------------------------------------------------------------------------
# Factories


class TestFactories:
    @pytest.mark.parametrize(
        "kwargs, name",
        [
            (dict(provider="Anthropic ", model="m", api_key="k"), "anthropic"),
            (dict(provider="claude", model="m", api_key="k", auth_scheme="Bearer"), "anthropic"),
            (dict(provider="google", model="m", api_key="k"), "gemini"),
            (dict(provider="cohere", model="m", api_key="k"), "cohere"),
            (dict(provider="OLLAMA", model="m", api_key=""), "ollama"),
        ],
    )
    def test_native_families_route_by_normalised_name(self, kwargs, name):
        assert ProviderRuntime().provider(**kwargs).provider == name

    @pytest.mark.parametrize(
        "kwargs, family, name",
        [
            (dict(provider="anthropic", model="m", api_key="k", protocol="responses", auth_scheme="api_key",
                  base_url="http://h"), "responses", "anthropic"),
            (dict(provider=" OpenAI", model="gpt-5", api_key="k", protocol=" Codex_Responses "),
             "chatgpt_responses", " OpenAI"),
        ],
    )
    def test_responses_families_route_by_normalised_name(self, kwargs, family, name):
        # The Responses backends join this build separately: until then the
        # factory refuses them by family, after every check.
        try:
            assert ProviderRuntime().provider(**kwargs).provider == name
        except ValueError as caught:
            assert str(caught) == "invalid request: provider family not available in this build: " + family

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            (dict(provider="openai", model="gpt-5", api_key="k"), "openai"),
            (dict(provider=" OpenAI ", model="m", api_key="k", base_url="http://h"), " OpenAI "),
            (dict(provider="openai", model="m", api_key="k", auth_scheme="bearer"), "openai"),
            (dict(provider="openai", model="m", api_key="k", auth_scheme="   "), "openai"),
            (dict(provider="openai", model="m", api_key="k", protocol=""), "openai"),
            (dict(provider="openai", model="m", api_key="k", protocol=" Chat_Completions "), "openai"),
            (dict(provider="anything", model="", api_key="k", base_url=""), "anything"),
        ],
    )
    def test_chat_completions_names(self, kwargs, name):
        assert ProviderRuntime().provider(**kwargs).provider == name

    def test_alias_gives_the_slug(self):
        from korvel_gateway import provider_spec
        for row in ("openai", "deepseek", "xai", "groq", "mistral", "openrouter", "together", "fireworks"):
            try:
                spec = provider_spec(row)
            except KeyError:
                continue
            for alias in spec["aliases"]:
                assert ProviderRuntime().provider(alias, "m", "k").provider == spec["slug"]

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(protocol="chat"), UNSUPPORTED_PROTOCOL.format('"chat"')),
            (dict(protocol=" Foo "), UNSUPPORTED_PROTOCOL.format('"foo"')),
            (dict(protocol='a"b\\c\td'), UNSUPPORTED_PROTOCOL.format('"a\\"b\\\\c\\td"')),
            (dict(auth_scheme="Bearer"), ONLY_NATIVE.format('"Bearer"')),
            (dict(auth_scheme=" api_key "), ONLY_NATIVE.format('"api_key"')),
            (dict(provider="nope"), "invalid request: unknown catalog provider: nope"),
            (dict(provider=" No pe "), "invalid request: unknown catalog provider:  No pe "),
            (dict(provider="nope", protocol="responses"), "Responses protocol requires base_url for an unknown provider"),
            (dict(provider="nope", headers_json="[]"),
             "headers_json must be a string map: invalid type: sequence, expected a map at line 1 column 0"),
            (dict(provider="nope", protocol="responses", headers_json="[]"),
             "Responses protocol requires base_url for an unknown provider"),
            (dict(provider="anthropic", auth_scheme="oauth"),
             "unsupported Anthropic auth_scheme \"oauth\"; expected 'api_key' or 'bearer'"),
            (dict(provider="Gemini", auth_scheme=" OAuth ", headers_json="[]"),
             "unsupported Gemini auth_scheme \"oauth\"; expected 'api_key' or 'bearer'"),
            (dict(provider="anthropic", protocol="chat"), UNSUPPORTED_PROTOCOL.format('"chat"')),
            (dict(provider="anthropic", protocol="responses", auth_scheme="api_key"),
             "Responses protocol requires base_url for an unknown provider"),
        ],
    )
    def test_provider_errors(self, kwargs, message):
        args = dict(provider="openai", model="m", api_key="k")
        args.update(kwargs)
        with raises_exactly(ValueError, message):
            ProviderRuntime().provider(**args)

    @pytest.mark.parametrize(
        "kwargs, exc, message, note",
        [
            (dict(max_retries=-1), OverflowError, "can't convert negative int to unsigned", "max_retries"),
            (dict(max_retries=2**32), OverflowError, "Python int too large to convert to C unsigned int",
             "max_retries"),
            (dict(max_retries=2.0), TypeError, "'float' object cannot be interpreted as an integer", "max_retries"),
            (dict(timeout_secs="1"), TypeError, "must be real number, not str", "timeout_secs"),
            (dict(stream_idle_timeout_secs=[]), TypeError, "must be real number, not list",
             "stream_idle_timeout_secs"),
            (dict(headers_json=1), TypeError, "'int' object is not an instance of 'str'", "headers_json"),
            (dict(api_key=None), TypeError, "'None' is not an instance of 'str'", "api_key"),
            (dict(base_url="\ud800"), UnicodeEncodeError,
             "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed", "base_url"),
        ],
    )
    def test_argument_conversions(self, kwargs, exc, message, note):
        args = dict(provider="p", base_url="http://h", api_key="k")
        args.update(kwargs)
        with raises_exactly(exc, message, f"while processing '{note}'"):
            ProviderRuntime().openai_compat(**args)

    @pytest.mark.parametrize("retries", [0, 4294967295, True])
    def test_max_retries_range(self, retries):
        ProviderRuntime().openai_compat("p", "http://h", "k", max_retries=retries)

    def test_argument_binding(self):
        rt = ProviderRuntime()
        with raises_exactly(TypeError, "ProviderRuntime.provider() missing 2 required positional arguments: "
                                       "'model' and 'api_key'"):
            rt.provider("openai")
        with raises_exactly(TypeError, "ProviderRuntime.openai_compat() got an unexpected keyword argument 'x'"):
            rt.openai_compat("p", "u", "k", x=1)
        with raises_exactly(TypeError, "ProviderRuntime.openai_responses() takes from 3 to 7 positional "
                                       "arguments but 8 were given"):
            rt.openai_responses(*"abcdefgh")

    def test_openai_compat_keeps_the_name(self):
        assert ProviderRuntime().openai_compat(" My Co ", "http://h", "k").provider == " My Co "


# ---------------------------------------------------------------------------
# Buffered calls


def run(coro):
    return asyncio.run(coro)


def await_in_loop(make):
    """Runs `make()` (which needs a running loop) inside asyncio.run and awaits its result."""
    async def main():
        return await make()
    return asyncio.run(main())


class TestCompleteJson:
    def test_request_on_the_wire_and_response(self, server):
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = compat(server, headers_json='{"X-Team":"blue","Authorization":"x"}')
        text = await_in_loop(lambda: provider.complete_json(REQUEST, '{"x-korvel-step-id":"s1","host":"evil"}'))
        (request,) = server.requests
        assert request.path == "/chat/completions"
        assert request.headers["authorization"] == "Bearer sk-test"
        assert request.headers["x-team"] == "blue"
        assert request.headers["x-korvel-step-id"] == "s1"
        assert request.headers["host"] == server.url.removeprefix("http://")
        assert request.json() == {"messages": [{"content": "hi", "role": "user"}], "model": "gpt-4o",
                                  "stream": False}
        assert " " not in text.split('"content"')[0]
        response = json.loads(text)
        assert response["model"] == "gpt-4o-2024-08-06"
        assert response["finish_reason"] == "stop"
        usage = response["usage"]
        assert (usage["tokens_in"], usage["tokens_out"], usage["attempts"]) == (14, 37, 1)
        assert usage["duration_source"] == "boundary"
        assert isinstance(usage["duration_ms"], int)

    def test_wire_headers_none_is_omitted(self, server):
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = compat(server)
        await_in_loop(lambda: provider.complete_json(REQUEST, None))
        await_in_loop(lambda: provider.complete_json(request_json=REQUEST, wire_headers_json=None))
        assert [r.headers.get("x-korvel-step-id") for r in server.requests] == [None, None]

    @pytest.mark.parametrize(
        "request_json, message",
        [
            ('{"model":" ","messages":[]}', "invalid ChatRequestV1: model must not be empty"),
            ('{"schema_version":"2","model":"m","messages":[]}',
             "invalid ChatRequestV1: unsupported chat schema version: 2"),
            ("{", "invalid ChatRequestV1 JSON: EOF while parsing an object at line 1 column 1"),
        ],
    )
    @pytest.mark.parametrize("method", ["complete_json", "stream_json"])
    def test_bad_requests_fail_synchronously_outside_a_loop(self, request_json, message, method):
        provider = ProviderRuntime().openai_compat("p", "http://127.0.0.1:9", "k")
        with raises_exactly(ValueError, message):
            getattr(provider, method)(request_json)

    def test_valid_call_outside_a_loop_sends_nothing(self, server):
        with raises_exactly(RuntimeError, "no running event loop"):
            compat(server).complete_json(REQUEST)
        assert server.requests == []

    def test_concurrent_calls_from_many_tasks(self, server):
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = compat(server)

        async def main():
            return await asyncio.gather(*(provider.complete_json(REQUEST) for _ in range(64)))

        results = run(main())
        assert len(results) == 64 and len(server.requests) == 64
        assert all(json.loads(r)["usage"]["tokens_out"] == 37 for r in results)

    def test_calls_from_threads_each_with_its_own_loop(self, server):
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = compat(server)
        outcomes = []

        def worker():
            async def main():
                return await asyncio.gather(*(provider.complete_json(REQUEST) for _ in range(8)))
            outcomes.append(len(asyncio.run(main())))

        threads = [threading.Thread(target=worker) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert outcomes == [8] * 6

    def test_cancelling_a_pending_call_drops_the_exchange(self, server):
        server.answer(Answer(hold=True))
        provider = compat(server)

        async def main():
            future = provider.complete_json(REQUEST)
            await asyncio.sleep(0.2)
            future.cancel()
            with pytest.raises(asyncio.CancelledError):
                await future
            await asyncio.sleep(0.2)
            return future

        future = run(main())
        assert future.cancelled()
        assert server.aborted.wait(5)

    def test_cancelled_futures_receive_nothing_afterwards(self, server):
        server.answer(json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = compat(server)

        async def main():
            futures = [provider.complete_json(REQUEST) for _ in range(8)]
            for f in futures[::2]:
                f.cancel()
            done = await asyncio.gather(*futures, return_exceptions=True)
            return futures, done

        futures, done = run(main())
        for i, (f, d) in enumerate(zip(futures, done)):
            if i % 2 == 0:
                assert f.cancelled()
            else:
                assert json.loads(d)["finish_reason"] == "stop"


    def test_cancellations_do_not_open_the_breaker(self, server):
        server.answer(Answer(hold=True))
        provider = compat(server)

        async def main():
            for _ in range(5):
                future = provider.complete_json(REQUEST)
                await asyncio.sleep(0.05)
                future.cancel()
            await asyncio.sleep(0.2)
            server.replace_answers(json_answer(body("openai_chat/decode/body_text.response.json")))
            return await provider.complete_json(REQUEST)

        assert json.loads(run(main()))["finish_reason"] == "stop"


# ---------------------------------------------------------------------------
# Provider errors


class TestProviderErrors:
    def call(self, provider):
        async def main():
            return await provider.complete_json(REQUEST)
        with pytest.raises(KorvelProviderError) as caught:
            run(main())
        return error_document(caught)

    def test_rate_limited(self, server):
        server.answer(Answer(status=429, body=b'{"error":"slow down"}'))
        provider = ProviderRuntime().openai_compat("my-co", server.url, "k")
        doc = self.call(provider)
        assert doc == {"code": "rate_limited", "message": "rate limited (429)", "retryable": True,
                       "http_status": 429, "provider": "my-co"}

    def test_authentication(self, server):
        server.answer(Answer(status=401, body=b"no"))
        doc = self.call(compat(server))
        assert doc["code"] == "authentication_error" and doc["retryable"] is False
        assert doc["provider"] == "openai"

    def test_upstream_status_with_request_id(self, server):
        server.answer(Answer(status=500, body=b'{"error":{"message":"boom"}}', headers={"x-request-id": "req-7"}))
        doc = self.call(compat(server))
        assert doc["code"] == "upstream_error"
        assert doc["http_status"] == 500
        assert doc["request_id"] == "req-7"

    def test_transport_error_has_no_status(self):
        provider = ProviderRuntime().openai_compat("p", "http://127.0.0.1:9", "k")
        doc = self.call(provider)
        assert doc["code"] == "transport_error" and "http_status" not in doc
        assert doc["provider"] == "p"

    def test_timeout_with_the_smallest_duration(self, server):
        server.answer(Answer(hold=True))
        provider = ProviderRuntime().openai_compat("p", server.url, "k", timeout_secs=0)
        doc = self.call(provider)
        assert doc["code"] == "timeout"
        assert doc["message"] == "timed out after 0.001s"

    def test_retries_then_success(self, server):
        server.answer(Answer(status=503, body=b"busy"), json_answer(body("openai_chat/decode/body_text.response.json")))
        provider = compat(server, max_retries=1)
        response = json.loads(await_in_loop(lambda: provider.complete_json(REQUEST)))
        assert response["usage"]["attempts"] == 2
        assert len(server.requests) == 2

    def test_breaker_opens_after_five_failures(self, server):
        server.answer(Answer(status=500, body=b"down"))
        provider = compat(server)
        codes = [self.call(provider)["code"] for _ in range(6)]
        assert codes == ["upstream_error"] * 5 + ["circuit_open"]
        assert len(server.requests) == 5

    def test_concurrent_failures_name_their_provider(self, server):
        server.answer(Answer(status=429, body=b""))
        provider = ProviderRuntime().openai_compat("named", server.url, "k")

        async def main():
            return await asyncio.gather(provider.complete_json(REQUEST), provider.complete_json(REQUEST),
                                        return_exceptions=True)

        for failure in run(main()):
            assert isinstance(failure, KorvelProviderError)
            assert json.loads(str(failure))["provider"] == "named"
