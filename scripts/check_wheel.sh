#!/usr/bin/env bash
# Checks the wheel that scripts/build.sh built and installed: it is tagged
# cp311-abi3, it carries the type stubs (korvel_gateway-stubs, the PEP 561
# stub-only package of a single-module distribution), the installed module
# file is the abi3 one, and the module exports no symbol but its init
# function (the rest is hidden by the version script; a leak would clash with
# other extensions loaded in one process).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"

wheel=$(ls build/dist/korvel_gateway-*.whl)
case "$wheel" in
  *-cp311-abi3-*.whl) echo "wheel tag ok: $(basename "$wheel")" ;;
  *) echo "wheel is not tagged cp311-abi3: $wheel" >&2; exit 1 ;;
esac

python - "$wheel" <<'PY'
import sys, zipfile
if "korvel_gateway-stubs/__init__.pyi" not in zipfile.ZipFile(sys.argv[1]).namelist():
    sys.exit("the wheel does not carry korvel_gateway-stubs/__init__.pyi")
PY
echo "type stubs ok: korvel_gateway-stubs/__init__.pyi"

module=$(python - <<'PY'
import sys
import korvel_gateway
path = korvel_gateway.__file__
if not path.endswith(".abi3.so"):
    sys.exit(f"module file is not abi3: {path}")
print(path)
PY
)
echo "module file ok: $module"

exported=$(nm -D --defined-only "$module" | awk '{print $NF}')
if [ "$exported" != "PyInit_korvel_gateway" ]; then
  printf 'the module must export only PyInit_korvel_gateway; it exports:\n%s\n' "$exported" >&2
  exit 1
fi
echo "exported symbols ok: $exported"
