#!/usr/bin/env bash
# Time to the first visible frame under Wine: the Windows app (vantorelle.exe, from process start
# to its start-up page's first frame) next to the floor built with the same SDK (bench_floor.exe,
# a minimal Qt Quick window with one text), in turns, on an Xvfb of its own; prints the medians
# and their ratio. Both draw with Qt Quick's software renderer, which is what renders under Wine.
# Needs the programs of `scripts/windows.sh --test-hooks` and the Linux build's bench_startup.
#
#   bench/wine/run.sh             (RUNS=15 by default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
runs=${RUNS:-15}
win=${VANTORELLE_WINDOWS_BUILD:-$root/build-windows-test}
bench_startup=${VANTORELLE_BUILD_DIR:-$root/build}/bench/bin/bench_startup
[[ -x $bench_startup ]] || { echo "bench/wine/run.sh: build bench_startup first (scripts/build.sh bench_startup)" >&2; exit 1; }
[[ -f $win/dist/Vantorelle/vantorelle.exe && -f $win/bench/bin/bench_floor.exe ]] \
    || { echo "bench/wine/run.sh: run scripts/windows.sh --test-hooks first" >&2; exit 1; }
command -v wine > /dev/null || { echo "bench/wine/run.sh: wine is not installed" >&2; exit 1; }

source "$root/scripts/xvfb.sh"
work=$(mktemp -d /tmp/vantorelle-wine-bench.XXXXXX)
cleanup() {
    wineserver -k 2> /dev/null || true
    xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT
xvfb_start "$work/xvfb.log" || { echo "no X server" >&2; exit 1; }
export DISPLAY=$xvfb_display WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's shader compiler rejects the HLSL of Qt Quick's Direct3D 11 renderer; its software
# renderer draws. (Wine hands no QT_* variable to a Windows program, hence the older name.)
export QMLSCENE_DEVICE=software VANTORELLE_STARTUP_TRACE=1
wine wineboot --init > "$work/wineboot.log" 2>&1
# The floor beside Qt's DLLs and plugins, as the app has them.
cp "$win/bench/bin/bench_floor.exe" "$win/dist/Vantorelle/"
trap 'rm -f "$win/dist/Vantorelle/bench_floor.exe"; cleanup' EXIT
# A wineserver that stays between runs, as it does on a desktop with other Wine programs.
wineserver -w
wineserver -p

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
one() { # exe: ms to its first frame
    "$bench_startup" --arrival --mark first-frame --timeout-s 120 -- \
        "$(command -v wine)" "$win/dist/Vantorelle/$1" 2>> "$work/runs.log" | awk '$1 == "mark" { print $3 }'
    # The app's backend, which it leaves for its next run, and anything else of the prefix.
    wine taskkill /F /IM VantorelleBackend.exe > /dev/null 2>&1 || true
}
# A first run of each, uncounted: Wine's first loads of the DLLs.
one bench_floor.exe > /dev/null
one vantorelle.exe > /dev/null
for i in $(seq "$runs"); do
    one bench_floor.exe >> "$work/floor"
    one vantorelle.exe >> "$work/app"
done
floor=$(median < "$work/floor")
app=$(median < "$work/app")
echo "first frame under Wine, medians of $runs runs each (software renderer, Xvfb)"
printf '  %-18s %8.1f ms   samples: %s\n' "bench_floor.exe" "$floor" "$(tr '\n' ' ' < "$work/floor")"
printf '  %-18s %8.1f ms   samples: %s\n' "vantorelle.exe" "$app" "$(tr '\n' ' ' < "$work/app")"
awk -v a="$app" -v f="$floor" 'BEGIN { printf "  ratio app / floor  %.2f (goal at most 1.5)\n", a / f }'
