"""Helpers the Python suites share: recorded bodies, the usual Gateway, exact errors.

Suites import them (``from conftest import body, gateway, raises_exactly``);
pytest puts this folder on sys.path for its conftest. The ``server`` fixture
gives each test its own loopback provider server (provider_server.py).
"""

import contextlib
import json
import pathlib

import pytest

from korvel_gateway import Gateway
from provider_server import ProviderServer

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"


def body(name):
    """A recorded response body under tests/fixtures/, as text."""
    return (FIXTURES / name).read_text(encoding="utf-8")


def sse_event(payload, event=None):
    """One SSE event as bytes: an "event:" line when `event` is given, the payload's JSON as the data line."""
    head = f"event: {event}\n".encode() if event else b""
    return head + b"data: " + json.dumps(payload).encode() + b"\n\n"


def framed_payloads(lines, event_lines=False, done=False):
    """Payload lines (JSON texts) as SSE events, one bytes chunk each: with `event_lines` an "event:" line
    naming the payload's "type"; with `done` a closing "data: [DONE]" chunk."""
    chunks = []
    for line in lines:
        head = f"event: {json.loads(line)['type']}\n" if event_lines else ""
        chunks.append(f"{head}data: {line}\n\n".encode())
    return chunks + [b"data: [DONE]\n\n"] if done else chunks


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
