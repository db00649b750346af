#!/usr/bin/env bash
# refuses_test_build.sh BUILD_DIR
# A build with the test-only automation driver never gets installed or packaged: both
# `cmake --install` and cpack stop with the reason, and nothing reaches the target folders.
set -uo pipefail
build=$1
work=$(mktemp -d /tmp/vantorelle-refuse.XXXXXX)
trap 'rm -rf "$work"' EXIT
rc=0

expect_refusal() {
    local what=$1 log=$2 folder=$3 status=$4
    if [[ $status -eq 0 ]]; then
        echo "FAIL: $what succeeded on a build with the automation driver"
        rc=1
    fi
    if ! grep -q "test-only automation driver" "$log"; then
        echo "FAIL: $what did not give the reason; its output:"
        cat "$log"
        rc=1
    fi
    if [[ -n $(find "$folder" -type f 2>/dev/null) ]]; then
        echo "FAIL: $what wrote files:"
        find "$folder" -type f
        rc=1
    fi
}

mkdir -p "$work/prefix"
status=0
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || status=$?
expect_refusal "cmake --install" "$work/install.log" "$work/prefix" $status

mkdir -p "$work/package"
status=0
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 || status=$?
expect_refusal cpack "$work/cpack.log" "$work/package" $status

[[ $rc -eq 0 ]] && echo "both refused"
exit $rc
