#!/usr/bin/env bash
# Scale, in two parts:
#   dashboard: the real app on its dashboard under Xvfb against a scripted backend
#     (bench_dashboard --serve) whose client counts move with every reply, with 1,000 and with
#     10,000 clients: the app's peak resident memory (VmHWM), its private memory
#     (Private_Clean + Private_Dirty of smaps_rollup) and its CPU time per refresh over a
#     window; goal for 10,000: at most 2x the 1,000-client figures.
#   tunnels: the real backend with 1,000 tunnels open at once through ten vantorelle-connect
#     clients, each tunnel carrying a checked block every second, while the control API is
#     timed (goal: every answer within 50 ms); then the same under a hard descriptor limit of
#     1024, to show what happens past it.
#
#   bench/scale/run.sh [dashboard|tunnels|all]
#   RUNS=3 SETTLE=10 WINDOW=60 TUNNELS=1000 SECONDS_OPEN=30 CLIENT_NICE=0 bench/scale/run.sh
#
# CLIENT_NICE runs the tunnels' clients (vantorelle-connect and the load driver with its echo
# service) at that niceness: they stand for other machines, yet here share the backend's cores,
# so 10 shows the backend's own answer times and 0 the whole machine overloaded.
#
# It builds a Release tree of its own (build-scale) and runs in private PID, network and mount
# namespaces (a user namespace too when not root), as the app uses port 60703 and ends every
# VantorelleBackend.exe of the user at start; the backend runs under another name.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$root/bench/scale
build=${VANTORELLE_SCALE_BUILD_DIR:-$root/build-scale}
bin=$build/bin
bench_bin=$build/bench/bin
rig_root=$root
# shellcheck source=../lib/rig.sh
. "$root/bench/lib/rig.sh"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- inside the namespaces -----------------------------------------------------------------
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

dashboard_once() { # clients
    local n=$1 fifo fake_out fake_pid app_pid session_pid
    fifo=$(mktemp -u /tmp/scale-fake.XXXXXX)
    mkfifo "$fifo"
    fake_out=$out/fake.$n.$round.out
    QT_QPA_PLATFORM=offscreen "$bench_bin/bench_dashboard" --serve --port 60703 --clients "$n" \
        <"$fifo" >"$fake_out" 2>>"$out/fake.log" &
    fake_pid=$!
    exec 4>"$fifo"
    rig_wait 10 test -s "$fake_out"
    [[ $(head -n1 "$fake_out") == 60703 ]] || { echo "the scripted backend did not start" >&2; return 1; }
    rig_start_app "$bin/vantorelle" "$out/app.$n.$round.log" || return 1
    app_pid=$rig_app_pid session_pid=$rig_session_pid
    rig_wait_dashboard "$out/app.$n.$round.log" || return 1
    sleep "$settle"
    local c0 r0 c1 r1 hz
    hz=$(getconf CLK_TCK)
    c0=$(cpu_ticks "$app_pid")
    r0=$(grep -c '^reply ' "$fake_out")
    sleep "$window"
    c1=$(cpu_ticks "$app_pid")
    r1=$(grep -c '^reply ' "$fake_out")
    awk '/^VmHWM:/ { print $2 }' "/proc/$app_pid/status" >>"$out/dash.$n.hwm-kib"
    awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$app_pid/smaps_rollup" \
        >>"$out/dash.$n.private-kib"
    awk -v c=$((c1 - c0)) -v r=$((r1 - r0)) -v hz="$hz" 'BEGIN { printf "%.2f\n", c * 1000 / hz / r }' \
        >>"$out/dash.$n.cpu-ms-per-refresh"
    echo $((r1 - r0)) >>"$out/dash.$n.refreshes"
    kill "$app_pid"
    wait "$session_pid" 2>/dev/null || true
    exec 4>&-
    wait "$fake_pid" || true
    rm -f "$fifo"
}

tunnels_phase() { # label [prlimit args...]
    local label=$1
    shift
    local sandbox backend_pid code ports=() i connect_pids=()
    # A HOME of its own for each phase: its backend's accounts, tunnel.ini and control.token.
    sandbox=$(mktemp -d /tmp/scale-tunnels.XXXXXX)
    mkdir -p "$sandbox"/{data,runtime}
    chmod 700 "$sandbox/runtime"
    local XDG_DATA_HOME=$sandbox/data XDG_RUNTIME_DIR=$sandbox/runtime
    rig_tunnel_ini "$XDG_DATA_HOME" 20704 20703
    rig_start_backend "$bin/VantorelleBackend.exe" "scale-backend-$label" "$out/backend.$label.log" \
        "$@" || return 1
    backend_pid=$rig_backend_pid
    code=scale-$RANDOM$RANDOM
    rig_host_start scale scale-password "$code" || return 1
    for i in $(seq 0 9); do
        VANTORELLE_PAIRING_CODE=$code nice -n "$client_nice" "$bin/vantorelle-connect" \
            --host 127.0.0.1:20704 --peer scale --client-id "client-$i" --listen "127.0.0.1:$((21000 + i))" \
            >"$out/connect.$label.$i.log" 2>&1 </dev/null &
        connect_pids+=($!)
        ports+=($((21000 + i)))
    done
    for i in $(seq 0 9); do
        rig_wait 30 grep -q "listening on" "$out/connect.$label.$i.log" || return 1
    done
    local rc=0 ready=$sandbox/ready driver path
    nice -n "$client_nice" /usr/bin/python3 "$here/tunnels.py" --ports "$(
        IFS=,
        echo "${ports[*]}"
    )" --echo-port 20703 --backend-pid "$backend_pid" --tunnels "$tunnels" --ready "$ready" \
        --seconds "$seconds_open" --prefix "$label." >>"$out/tunnels.txt" 2>>"$out/tunnels.err" &
    driver=$!
    while [[ ! -e $ready ]] && kill -0 "$driver" 2>/dev/null; do sleep 0.2; done
    # While they all carry bytes: the control API, timed by curl from connect to the last byte.
    sleep 1
    while kill -0 "$driver" 2>/dev/null; do
        for path in /host/status /host/clientInfo; do
            RIG_CURL_SECONDS=30 rig_control GET "$path" -o "$sandbox/reply" -w '%{time_total}\n' \
                >>"$sandbox/ms.${path##*/}" || echo 30 >>"$sandbox/ms.${path##*/}"
            [[ $path == /host/status && ! -e $sandbox/status.json ]] && cp "$sandbox/reply" "$sandbox/status.json"
        done
        sleep 0.1
    done
    wait "$driver" || rc=$?
    for path in status clientInfo; do
        sort -g "$sandbox/ms.$path" | awk -v p="$label.control-$path" '
            { v[NR] = $1 * 1000; if ($1 * 1000 > 50) slow++ }
            END {
                i99 = int(NR * 0.99)
                if (i99 < 1) i99 = 1
                printf "%s-requests %d\n%s-ms-p50 %.1f\n%s-ms-p99 %.1f\n%s-ms-max %.1f\n%s-over-50ms %d\n",
                    p, NR, p, v[int((NR + 1) / 2)], p, v[i99], p, v[NR], p, slow + 0
            }' >>"$out/tunnels.txt"
    done
    echo "$label.status-first $(cat "$sandbox/status.json")" >>"$out/tunnels.txt"
    echo "$label.backend-alive $(kill -0 "$backend_pid" 2>/dev/null && echo yes || echo no)" >>"$out/tunnels.txt"
    local alive=0
    for i in "${connect_pids[@]}"; do kill -0 "$i" 2>/dev/null && alive=$((alive + 1)); done
    echo "$label.connect-alive $alive" >>"$out/tunnels.txt"
    echo "$label.refusal-lines $(grep -c 'as many tunnels open as it can' "$out/backend.$label.log" || true)" >>"$out/tunnels.txt"
    kill "${connect_pids[@]}" "$backend_pid" 2>/dev/null || true
    # Its own children only: a bare wait waits for the X server of the dashboard part too.
    wait "${connect_pids[@]}" "$backend_pid" 2>/dev/null || true
    rm -rf "$sandbox"
    return $rc
}

if [[ ${1:-} == --inner ]]; then
    out=$2 part=$3
    rig_inside "$build" "$out"
    runs=${RUNS:-3} settle=${SETTLE:-10} window=${WINDOW:-60}
    tunnels=${TUNNELS:-1000} seconds_open=${SECONDS_OPEN:-30} client_nice=${CLIENT_NICE:-0}
    if [[ $part == dashboard || $part == all ]]; then
        rig_start_xvfb "$out/xvfb.log"
        for round in $(seq "$runs"); do
            for n in 1000 10000; do
                echo "== dashboard, $n clients, run $round" >&2
                dashboard_once "$n" || echo "failed: $n $round" >>"$out/failures"
            done
        done
    fi
    if [[ $part == tunnels || $part == all ]]; then
        echo "== $tunnels tunnels" >&2
        tunnels_phase open || echo "failed: tunnels" >>"$out/failures"
        echo "== $tunnels tunnels under a descriptor limit of 1024" >&2
        tunnels_phase limited prlimit --nofile=1024:1024 || echo "failed: limited" >>"$out/failures"
    fi
    exit 0
fi

# ---- outside: build, run, the table --------------------------------------------------------
part=${1:-all}
[[ $part =~ ^(dashboard|tunnels|all)$ ]] || { echo "usage: $0 [dashboard|tunnels|all]" >&2; exit 2; }
rig_build "$build" OFF vantorelle VantorelleBackend.exe vantorelle-connect bench_dashboard
out=$build/scale-$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
rig_run_inside "$0" "$out" "$part"

fig() { [[ -f $out/$1 ]] && median <"$out/$1" || echo -; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
met() { awk -v r="$1" -v g="$2" 'BEGIN { if (r == "-") print "-"; else print (r <= g ? "yes" : "**no**") }'; }
mib() { awk -v k="$1" 'BEGIN { if (k == "-") print "-"; else printf "%.1f", k / 1024 }'; }
samples() { [[ -f $out/$1 ]] && paste -sd' ' "$out/$1" || echo -; }
t() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$out/tunnels.txt" 2>/dev/null; }

if [[ $part != tunnels ]]; then
    echo
    echo "| dashboard figure (median of ${RUNS:-3}) | 1,000 clients | 10,000 clients | ratio | goal | met |"
    echo "|---|---|---|---|---|---|"
    for f in hwm-kib:"peak RSS (MiB)" private-kib:"private memory (MiB)" cpu-ms-per-refresh:"CPU per refresh (ms)"; do
        key=${f%%:*} label=${f#*:}
        a=$(fig "dash.1000.$key") b=$(fig "dash.10000.$key")
        if [[ $key == *kib ]]; then a=$(mib "$a"); b=$(mib "$b"); fi
        x=$(ratio "$b" "$a")
        echo "| $label | $a | $b | $x | ≤ 2× | $(met "$x" 2) |"
    done
    echo
    for n in 1000 10000; do
        echo "- $n clients: peak RSS KiB $(samples "dash.$n.hwm-kib"); private KiB $(samples "dash.$n.private-kib"); CPU ms per refresh $(samples "dash.$n.cpu-ms-per-refresh"); refreshes per ${WINDOW:-60} s window $(samples "dash.$n.refreshes")"
    done
fi
if [[ $part != dashboard ]]; then
    echo
    echo "| tunnels figure | $(t open.tunnels-asked) asked, limit as set | same, hard limit 1024 |"
    echo "|---|---|---|"
    for k in tunnels-open tunnels-refused open-all-s control-status-requests control-status-ms-p50 \
        control-status-ms-p99 control-status-ms-max control-status-over-50ms control-clientInfo-requests \
        control-clientInfo-ms-p50 control-clientInfo-ms-p99 control-clientInfo-ms-max \
        control-clientInfo-over-50ms status-first backend-rss-kib-max backend-fds-max \
        backend-threads-max bytes-checked carry-failures backend-alive connect-alive refusal-lines; do
        echo "| $k | $(t "open.$k") | $(t "limited.$k") |"
    done
    echo
    echo "Descriptor limit here: soft $(ulimit -Sn), hard $(ulimit -Hn). The tunnels' clients ran at niceness ${CLIENT_NICE:-0}."
fi
echo "- Load before $rig_load_before, after $rig_load_after; $(nproc) cores. Logs: $out"
[[ -s $out/failures ]] && { echo "- **Failed:** $(paste -sd' ' "$out/failures")"; exit 1; }
exit 0
