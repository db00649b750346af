#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or VANTORELLE_BUILD_DIR).
# Arguments name the targets to build; without any, everything is built.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build=${VANTORELLE_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} \
    -DVANTORELLE_TEST_HOOKS=${VANTORELLE_TEST_HOOKS:-ON} >/dev/null
targets=()
[[ $# -gt 0 ]] && targets=(--target "$@")
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
