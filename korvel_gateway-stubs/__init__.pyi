"""Type stubs of the korvel_gateway extension module."""

import asyncio
from collections.abc import Callable, Mapping
from typing import Any, Final, SupportsFloat, SupportsIndex, final

__all__ = [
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

# A real number as float() takes it: a float, an int, or an object with
# __float__ or __index__.
_Seconds = SupportsFloat | SupportsIndex

class KorvelProviderError(RuntimeError):
    """Its single argument is a ProviderErrorV1 JSON document (code, message,
    retryable, http_status, provider, request_id, details)."""

def wire_contract_version() -> str: ...
def chat_contract_version() -> str: ...
def chat_contract_minor() -> int: ...
def parse_usage(provider: str, response_json: str) -> dict[str, Any]: ...
def provider_spec(provider: str, model: str | None = None) -> dict[str, Any]: ...
def provider_descriptor_json(provider: str) -> str: ...
def provider_models_json(provider: str) -> str: ...
def chat_contract_schema_json(name: str) -> str: ...

@final
class ProviderRuntime:
    def openai_compat(
        self,
        provider: str,
        base_url: str,
        api_key: str,
        timeout_secs: _Seconds | None = None,
        stream_idle_timeout_secs: _Seconds | None = None,
        max_retries: SupportsIndex | None = None,
        headers_json: str | None = None,
    ) -> TypedProvider: ...
    def openai_responses(
        self,
        provider: str,
        base_url: str,
        bearer_token: str,
        timeout_secs: _Seconds | None = None,
        stream_idle_timeout_secs: _Seconds | None = None,
        max_retries: SupportsIndex | None = None,
        headers_json: str | None = None,
    ) -> TypedProvider: ...
    def provider(
        self,
        provider: str,
        model: str,
        api_key: str,
        base_url: str | None = None,
        timeout_secs: _Seconds | None = None,
        stream_idle_timeout_secs: _Seconds | None = None,
        max_retries: SupportsIndex | None = None,
        headers_json: str | None = None,
        auth_scheme: str | None = None,
        protocol: str | None = None,
    ) -> TypedProvider: ...

@final
class TypedProvider:
    @property
    def provider(self) -> str: ...
    def complete_json(self, request_json: str, wire_headers_json: str | None = None) -> asyncio.Future[str]: ...
    def stream_json(self, request_json: str, wire_headers_json: str | None = None) -> TypedEventStreamIter: ...

@final
class TypedEventStreamIter:
    def __aiter__(self) -> TypedEventStreamIter: ...
    def __anext__(self) -> asyncio.Future[str]: ...

@final
class Gateway:
    def __new__(cls, sink_path: str | None = None) -> Gateway: ...
    def add_virtual_key(
        self, id: str, subject: str | None = None, group: str | None = None, upstream: str = ...
    ) -> None: ...
    def set_budget(self, scope: str, tokens: SupportsIndex) -> None: ...
    def check_budget(self, scope: str, add: SupportsIndex) -> bool: ...
    def spent(self, scope: str) -> int: ...
    def register_parser(self, provider: str, parser: Callable[[str], Mapping[str, Any]]) -> None: ...
    def meter(
        self,
        virtual_key: str,
        provider: str,
        model: str,
        response_json: str,
        session_id: str | None = None,
        route: str | None = None,
    ) -> dict[str, Any]: ...
    def meter_tokens(
        self,
        virtual_key: str,
        provider: str,
        model: str,
        tokens_in: SupportsIndex,
        tokens_out: SupportsIndex,
        cache_creation_tokens: SupportsIndex = 0,
        cache_read_tokens: SupportsIndex = 0,
        session_id: str | None = None,
        route: str | None = None,
        cache_read_observation: Mapping[str, str] | None = None,
    ) -> dict[str, Any]: ...
    def events(self) -> list[dict[str, Any]]: ...
    def usage_snapshot_json(self, dimension: str, cap: SupportsIndex | None = None) -> str: ...
