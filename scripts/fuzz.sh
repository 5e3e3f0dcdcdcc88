#!/usr/bin/env bash
# Coverage-guided fuzzing (libFuzzer, clang) of the file readers:
#   scripts/fuzz.sh MINUTES [HARNESS]
# HARNESS is a name from tests/fuzz/fuzz_*.cpp without the prefix (h5sam,
# h5samd);
# without it every harness gets an equal share of the minutes. Runs niced, in
# build/fuzz, with the corpus kept there between runs; a crash, hang, leak or
# sanitizer report is saved under build/fuzz/artifacts/ and the run goes on.
# Replay one with: ASAN_OPTIONS=fast_unwind_on_malloc=0 build/fuzz/fuzz_h5sam FILE
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: scripts/fuzz.sh MINUTES [HARNESS]}
bash scripts/setup.sh  # the .venv that makes the seed files
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/libomp.so >/dev/null 2>&1; then
    echo "fuzz: installing clang" >&2
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libomp-dev >/dev/null
fi
root=$(pwd)
build=build/fuzz
export PATH="$root/.venv/bin:$PATH"

if ! [ -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DONDAVEX_FUZZ=ON \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
        -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
fi
cmake --build "$build"

if [ $# -ge 2 ]; then
    harnesses=("$2")
else
    harnesses=()
    for f in tests/fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); harnesses+=("${n#fuzz_}"); done
fi
seconds=$(( minutes * 60 / ${#harnesses[@]} ))
mkdir -p "$build/artifacts"
# HDF5 checks its own mallocs: a failed huge one is a clean error there.
# Leaks are looked for afterwards, input by input over the corpus: while
# fuzzing, an input that leaks inside HDF5 would end the worker and never
# enter the corpus, hiding what lies behind it.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for h in "${harnesses[@]}"; do
    seeds="$build/seeds/$h" corpus="$build/corpus/$h"
    if ! [ -d "$seeds" ]; then
        python "tests/fuzz/make_${h}_corpus.py" "$seeds"
    fi
    mkdir -p "$corpus"
    echo "fuzz: $h for $seconds s" >&2
    # One worker in fork mode: it survives crashes and records each one.
    nice -n 19 "$build/fuzz_$h" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
        -dict=tests/fuzz/hdf5.dict -artifact_prefix="$build/artifacts/$h-" -print_final_stats=1 \
        "$corpus" "$seeds"
    echo "fuzz: $h: replaying the corpus for leaks" >&2
    leaks=0
    for input in "$corpus"/* "$seeds"/*; do
        if ! ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1" nice -n 19 \
            "$build/fuzz_$h" -rss_limit_mb=2048 "$input" >/dev/null 2>&1; then
            cp "$input" "$build/artifacts/$h-replay-$(basename "$input")"
            leaks=$((leaks + 1))
        fi
    done
    echo "fuzz: $h: $leaks corpus inputs fail when replayed alone (see $build/artifacts/$h-replay-*)" >&2
done
