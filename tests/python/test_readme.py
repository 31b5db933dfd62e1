"""The README's Python snippets run as written.

Each ```python block of README.md runs on its own in a fresh interpreter, as
a reader would run it from the root of a clone: the working directory is a
temporary one that links examples/ (for the recorded bodies and the replay
server of examples/providers.py), so whatever a snippet writes stays out of
the tree. Provider calls go only to 127.0.0.1. A line `print(...)  # TEXT`
promises that TEXT is printed.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SNIPPET = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
PROMISE = re.compile(r"^\s*print\(.*\)\s+# (.+)$", re.MULTILINE)


def readme_snippets(text):
    """The bodies of the ```python blocks of a Markdown text, in order."""
    return SNIPPET.findall(text)


SNIPPETS = readme_snippets(README.read_text(encoding="utf-8"))


def promised_output(source):
    """The texts that the snippet's commented print lines say they print."""
    return PROMISE.findall(source)


def run_snippet(source, directory):
    (directory / "examples").symlink_to(ROOT / "examples", target_is_directory=True)
    return subprocess.run([sys.executable, "-c", source], cwd=directory, env=os.environ.copy(),
                          capture_output=True, text=True, timeout=120)


def test_the_snippet_reader_finds_only_python_blocks():
    text = "```python\na = 1\n```\n```sh\nexit 1\n```\n```python\nb = 2\n\nc = 3\n```\n"
    assert readme_snippets(text) == ["a = 1\n", "b = 2\n\nc = 3\n"]


def test_promises_are_read_from_print_lines_only():
    source = 'print(1, 2)  # 1 2\nx = 3  # not a print\n    print("a: b")   # a: b\n# print(4)  # 4\n'
    assert promised_output(source) == ["1 2", "a: b"]


def test_the_readme_has_its_snippets():
    # The metering start, the provider calls, a tool-call round trip and the metering rules.
    assert len(SNIPPETS) == 4


def test_a_failing_snippet_is_seen(tmp_path):
    done = run_snippet("import korvel_gateway\nresponse_body\n", tmp_path)
    assert done.returncode != 0
    assert "NameError: name 'response_body' is not defined" in done.stderr


@pytest.mark.parametrize("source", SNIPPETS, ids=[f"snippet-{i + 1}" for i in range(len(SNIPPETS))])
def test_snippet_runs_as_written(source, tmp_path):
    done = run_snippet(source, tmp_path)
    assert done.returncode == 0, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert done.stderr == ""
    for text in promised_output(source):
        assert text in done.stdout
