"""Helpers the Python suites share: recorded bodies, the usual Gateway, exact errors.

Suites import them (``from conftest import body, gateway, raises_exactly``);
pytest puts this folder on sys.path for its conftest. The ``server`` fixture
gives each test its own loopback provider server (provider_server.py).
"""

import contextlib
import pathlib

import pytest

from korvel_gateway import Gateway
from provider_server import ProviderServer

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"


def body(name):
    """A recorded response body under tests/fixtures/, as text."""
    return (FIXTURES / name).read_text(encoding="utf-8")


def gateway(sink_path=None):
    """A Gateway with two keys: "vk" (subject alice, group platform) and "solo" (neither)."""
    gw = Gateway(sink_path)
    gw.add_virtual_key("vk", "alice", "platform")
    gw.add_virtual_key("solo")
    return gw


@contextlib.contextmanager
def raises_exactly(exc, message, note=None):
    """Expects `exc` with str() equal to `message` and the one note `note` (no notes when None)."""
    with pytest.raises(exc) as caught:
        yield caught
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == ([note] if note else None)


@pytest.fixture
def server():
    """A ProviderServer on 127.0.0.1 for the test, shut down after it."""
    with ProviderServer() as s:
        yield s
