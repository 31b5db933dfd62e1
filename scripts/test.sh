#!/usr/bin/env bash
# Sets up and runs every test: the C++ suites (plain, then ASan+UBSan, then
# TSan for the runtime), the abi3 checks, the Python suite, and a short fuzz
# run when clang's libFuzzer is available. Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS="$(nproc)"

step() { printf '\n==> %s\n' "$*"; }

configure_and_test() {  # dir, ctest label regex (empty: all), cmake args...
  local dir=$1 labels=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DKORVEL_PYTHON=OFF -DKORVEL_TESTS=ON -DKORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  if [ -n "$labels" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" -L "$labels"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
  fi
}

step "C++ tests"
configure_and_test build/test "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BENCH=ON

step "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  configure_and_test build/asan "" -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=address

step "C++ runtime and transport tests under ThreadSanitizer"
if ls tests/cpp/runtime/*_test.cpp >/dev/null 2>&1; then
  TSAN_OPTIONS=halt_on_error=1 \
    configure_and_test build/tsan "runtime|transport" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=thread
else
  echo "no runtime tests yet"
fi

step "abi3 wheel"
bash scripts/build.sh
wheel=$(ls build/dist/korvel_gateway-*.whl)
case "$wheel" in
  *-cp311-abi3-*.whl) echo "wheel tag ok: $(basename "$wheel")" ;;
  *) echo "wheel is not tagged cp311-abi3: $wheel" >&2; exit 1 ;;
esac
python - <<'PY'
import korvel_gateway, sys
path = korvel_gateway.__file__
if not path.endswith(".abi3.so"):
    sys.exit(f"module file is not abi3: {path}")
print("module file ok:", path)
PY

if [ -n "$(command -v clang++)" ]; then
  step "fuzz (bounded)"
  CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DKORVEL_PYTHON=OFF -DKORVEL_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=address >/dev/null
  cmake --build build/fuzz -j "$JOBS" --target korvel_fuzz_targets
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    corpus="build/fuzz/corpus/$(basename "$target")"
    mkdir -p "$corpus"
    "$target" -max_total_time="${KORVEL_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "$corpus" fuzz/seeds/"$(basename "$target")" 2>&1 | tail -n 3
  done
fi

step "Python tests"
python -m pytest -q tests/python

