#!/usr/bin/env bash
# The main job: set up, build and install the module, then run the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec .venv/bin/python examples/quickstart.py "$@"
