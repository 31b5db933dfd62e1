#!/usr/bin/env bash
# Builds the abi3 wheel into build/dist and installs it into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
rm -rf build/dist
python -m pip wheel -q --no-build-isolation --no-deps -w build/dist .
python -m pip install -q --force-reinstall --no-deps build/dist/korvel_gateway-*.whl
