#!/usr/bin/env bash
# Sets up and runs every test lane, each one step (the presets are in
# CMakePresets.json): the C++ suites plain (with the fuzz seed replays and the
# layering check), under ASan+UBSan, and the threaded folders (runtime,
# transport, codecs, metering) under TSan; the abi3 wheel and its checks; the
# type stubs (stubtest against the module, mypy on examples/); the examples;
# the Python suite (the README's snippets included) against an ASan build of
# the module; a short fuzz run when clang's libFuzzer is available; and the
# Python suite against the wheel. Stops at the first failure and ends with how
# long each lane took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS="${KORVEL_JOBS:-$(nproc)}"  # KORVEL_JOBS: fewer on a shared machine

timings=()
lane_name=""
lane_start=$SECONDS
step() {
  [ -z "$lane_name" ] || timings+=("$(printf '%5ds  %s' $((SECONDS - lane_start)) "$lane_name")")
  lane_name="$*"
  lane_start=$SECONDS
  [ -z "$lane_name" ] || printf '\n==> %s\n' "$lane_name"
}

preset_lane() {  # configure, build and test one preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
  ctest --preset "$1" -j "$JOBS"
}

step "C++ tests, fuzz seed replays, layering (dev)"
preset_lane dev

step "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (asan)"
preset_lane asan

step "runtime, transport, codecs and metering tests under ThreadSanitizer (tsan)"
preset_lane tsan

step "abi3 wheel: tag, file name, exported symbols"
bash scripts/build.sh
bash scripts/check_wheel.sh

step "type stubs: stubtest against the installed module, mypy on examples/"
python -m mypy.stubtest korvel_gateway
python -m mypy examples/

step "README examples"
python examples/quickstart.py >/dev/null
python examples/providers.py >/dev/null

step "Python tests against the module under AddressSanitizer + UndefinedBehaviorSanitizer (python-asan)"
cmake --preset python-asan >/dev/null
cmake --build --preset python-asan -j "$JOBS"
# The interpreter is not instrumented: the module's ASan runtime must be loaded
# first (LD_PRELOAD), and PYTHONMALLOC=malloc sends Python's own allocations
# through it. The C++ runtime is preloaded with it: ASan resolves the real
# __cxa_throw when it starts, and with libstdc++ only dlopen'ed later every C++
# throw (Asio unwinds a cancelled task with one) fails an ASan CHECK and ends
# the process. Leak checking is off because CPython keeps much of its memory
# to exit.
asan_module_dir="$PWD/build/python-asan/src/korvel/python"
asan_runtime=$(ldd "$asan_module_dir"/korvel_gateway*.so | awk '/libasan/ {print $3}')
[ -n "$asan_runtime" ] || { echo "the module does not link an ASan runtime" >&2; exit 1; }
cxx_runtime=$(ldd "$asan_module_dir"/korvel_gateway*.so | awk '/libstdc\+\+/ {print $3}')
[ -n "$cxx_runtime" ] || { echo "the module does not link libstdc++" >&2; exit 1; }
run_asan_python() {
  LD_PRELOAD="$asan_runtime $cxx_runtime" PYTHONMALLOC=malloc PYTHONPATH="$asan_module_dir" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 python "$@"
}
run_asan_python -c 'import sys, korvel_gateway as m; sys.exit(None if m.__file__.startswith(sys.argv[1]) else "imported " + m.__file__)' \
  "$asan_module_dir/"
run_asan_python -m pytest -q tests/python

if [ -n "$(command -v clang++)" ]; then
  step "fuzz (bounded, ${KORVEL_FUZZ_SECONDS:-20}s per target)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$JOBS"
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    corpus="build/fuzz/corpus/$(basename "$target")"
    mkdir -p "$corpus"
    "$target" -max_total_time="${KORVEL_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "$corpus" fuzz/seeds/"$(basename "$target")" 2>&1 | tail -n 3
  done
fi

step "Python tests"
python -m pytest -q tests/python

step ""
printf '\n==> lane times\n'
printf '%s\n' "${timings[@]}"
