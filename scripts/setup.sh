#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 or 13 machine:
# system packages (as root, only those missing) and a virtual environment in
# .venv with the Python build and test tools. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  g++ make pkg-config ca-certificates openssl
  python3 python3-dev python3-venv
  libcurl4-openssl-dev libasio-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Only the fuzz lane (clang's libFuzzer) and the simdjson comparison in the
# benchmarks use these; a machine without them still builds and tests.
OPTIONAL_DEB_PACKAGES=(clang libclang-rt-dev libsimdjson-dev)

missing_of() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
  done
}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_updated=""
apt_install() {
  [ -n "$apt_updated" ] || { $SUDO apt-get update -q; apt_updated=1; }
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "$@"
}

mapfile -t missing < <(missing_of "${DEB_PACKAGES[@]}")
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi
mapfile -t missing < <(missing_of "${OPTIONAL_DEB_PACKAGES[@]}")
if ((${#missing[@]})); then
  echo "setup: installing optional ${missing[*]}"
  apt_install "${missing[@]}" || echo "setup: optional packages unavailable (${missing[*]}); fuzzing or the simdjson comparison will be skipped"
fi

PYTHON="${PYTHON:-python3}"
if ! "$PYTHON" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else 1)'; then
  echo "setup: $PYTHON is older than 3.11" >&2
  exit 1
fi
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements-dev.txt
if ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
