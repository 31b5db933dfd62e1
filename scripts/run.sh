#!/usr/bin/env bash
# The main job: set up, build and install the module, then run the examples:
# metering recorded bodies, then provider calls against a local server that
# replays recorded answers (no network, no account).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
.venv/bin/python examples/quickstart.py "$@"
exec .venv/bin/python examples/providers.py
