#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and runs each for a
# bounded time on its seed corpus. Usage: scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
"$root/scripts/deps.sh"
build=${VANTORELLE_FUZZ_BUILD_DIR:-$root/build-fuzz}
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "$build"/fuzz/fuzz_*; do
    name=$(basename "$target")
    corpus=$root/fuzz/corpus/${name#fuzz_}
    dict=$root/fuzz/${name#fuzz_}.dict
    # ASan's allocator keeps what it frees: over an hour fuzz_request passes the default 2 GB
    # without any leak, which libFuzzer would report as running out of memory.
    options=(-rss_limit_mb=8192)
    [[ -f $dict ]] && options+=(-dict="$dict")
    work=$(mktemp -d)
    echo "== $name: ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 "${options[@]}" \
        -artifact_prefix="$work/" "$work" "$corpus" 2>"$work/log"; then
        tail -n 60 "$work/log"
        echo "the failing input and the whole log are kept in $work"
        status=1
    else
        grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^Done' "$work/log" | tail -n 3
        rm -rf "$work"
    fi
done
exit $status
