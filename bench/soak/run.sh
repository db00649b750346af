#!/usr/bin/env bash
# Hours of use in a short time: the real app on its dashboard under Xvfb, the real backend
# with the host service running, and clients that come and go through vantorelle-connect,
# opening and closing tunnels that carry bytes all the time and check every byte that comes
# back. Every 10 s the app's and the backend's resident memory, open descriptors and threads
# go into a CSV; at the end a PNG plot of them and a summary against the goals: after the
# warm-up (the first 5 minutes), at most 256 KiB more resident memory for the app and 1 MiB for
# the backend, and no more descriptors or threads; no tunnel loses a byte.
#
#   bench/soak/run.sh            30 minutes
#   bench/soak/run.sh 300        5 minutes (seconds; 10m and 1h work too)
#   CLIENTS=4 TUNNELS=3 RATE_KIB=512 WARMUP=300 INTERVAL=10 bench/soak/run.sh
#   HEAPTRACK=1 bench/soak/run.sh 10m   the app under heaptrack: its heap profile in app.zst
#
# It builds a Release tree of its own (build-soak, with the app's automation driver), installs
# gnuplot when missing, and runs in private PID, network and mount namespaces. The app launches
# its backend as it always does and is started on its start screen as a user would, through the
# automation driver; the backend is the one the app launched, with the app's control secret.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$root/bench/soak
build=${VANTORELLE_SOAK_BUILD_DIR:-$root/build-soak}
bin=$build/bin
rig_root=$root
# shellcheck source=../lib/rig.sh
. "$root/bench/lib/rig.sh"

# ---- inside the namespaces ---------------------------------------------------------------------
if [[ ${1:-} == --inner ]]; then
    out=$2 duration=$3
    rig_inside "$build" "$out"
    interval=${INTERVAL:-10}
    warmup=${WARMUP:-300}
    # A run shorter than three warm-ups gets a sixth of its time as warm-up.
    ((duration >= 3 * warmup)) || warmup=$((duration / 6))
    cleanup() {
        local p
        for p in $(jobs -p) ${rig_xvfb_pid:-}; do kill "$p" 2>/dev/null || true; done
        wait 2>/dev/null || true
    }
    trap cleanup EXIT
    rig_start_xvfb "$out/xvfb.log"

    # The backend the app launches puts its tunnel in front of the clients' echo service.
    echo_port=20703 tunnel_port=20704 listen_base=21000
    rig_tunnel_ini "$XDG_DATA_HOME" "$tunnel_port" "$echo_port"
    code=soak-$RANDOM$RANDOM
    [[ -z ${HEAPTRACK:-} ]] || rig_app_wrapper="heaptrack -o $out/app"
    rig_start_app "$bin/vantorelle" "$out/app.log" \
        VANTORELLE_AUTOMATION_SOCKET="$rig_sandbox/automation.sock"
    app_pid=$rig_app_pid
    BENCH_PASSWORD=soak-password VANTORELLE_PAIRING_CODE=$code /usr/bin/python3 \
        "$root/bench/lib/start_host.py" "$rig_sandbox/automation.sock" soak \
        || { echo "the host did not start; see $out/app.log" >&2; exit 1; }
    rig_wait_dashboard "$out/app.log"
    # The backend this app launched: the one running the build's binary.
    backend_pid=
    for p in /proc/[0-9]*; do
        [[ $(readlink "$p/exe" 2>/dev/null) == "$(readlink -f "$bin/VantorelleBackend.exe")" ]] \
            && backend_pid=${p#/proc/}
    done
    [[ -n $backend_pid ]] || { echo "the app's backend is not running" >&2; exit 1; }
    rig_control GET /host/status >"$out/status-start.json"

    VANTORELLE_PAIRING_CODE=$code /usr/bin/python3 "$here/soak_clients.py" \
        --connect "$bin/vantorelle-connect" --tunnel-port "$tunnel_port" --echo-port "$echo_port" \
        --listen-base "$listen_base" --peer soak --clients "${CLIENTS:-4}" \
        --tunnels "${TUNNELS:-3}" --rate-kib "${RATE_KIB:-512}" --seconds "$duration" \
        --stats "$out/clients.txt" >"$out/clients.log" 2>&1 &
    clients_pid=$!

    csv=$out/soak.csv
    echo "seconds,app_rss_kib,app_fds,app_threads,backend_rss_kib,backend_fds,backend_threads,tunnels_open,tunnels_opened,bytes_checked,backend_tunnels" >"$csv"
    start=$(date +%s)
    next=$start
    while kill -0 "$clients_pid" 2>/dev/null; do
        now=$(date +%s)
        if ((now >= next)); then
            kill -0 "$app_pid" 2>/dev/null || { echo "the app ended; see $out/app.log" >&2; break; }
            kill -0 "$backend_pid" 2>/dev/null || { echo "the backend ended" >&2; break; }
            opened= open= checked=
            read -r _ _ opened _ open checked _ < <(tail -n1 "$out/clients.txt" 2>/dev/null) || true
            [[ ${opened:-} =~ ^[0-9]+$ ]] || opened=0 open=0 checked=0
            backend=$(rig_sample "$backend_pid")
            # The backend's own count of open tunnels, taken with its descriptors: two each.
            tunnels=$(RIG_CURL_SECONDS=5 rig_control GET /host/status | grep -o '"status":[0-9]*' || true)
            echo "$((now - start)),$(rig_sample "$app_pid"),$backend,${open:-0},${opened:-0},${checked:-0},${tunnels#*:}" >>"$csv"
            next=$((next + interval))
        fi
        sleep 0.5
    done
    clients_rc=0
    wait "$clients_pid" || clients_rc=$?
    # Both still there at the end, and the control API still answering with the secret.
    alive="app and backend ran to the end"
    kill -0 "$app_pid" 2>/dev/null || alive="the app ended early"
    kill -0 "$backend_pid" 2>/dev/null || alive="the backend ended early"
    rig_control GET /host/status >"$out/status-end.json" || alive="the control API did not answer at the end"
    echo "$warmup" >"$out/warmup"
    echo "$alive" >"$out/alive"
    echo "$clients_rc" >"$out/clients.rc"
    kill "$app_pid" 2>/dev/null || true
    # heaptrack writes its profile once the app has ended; the namespace ends with this shell.
    [[ -z ${HEAPTRACK:-} ]] || wait "$rig_session_pid" || true
    exit 0
fi

# ---- outside: build, run, summarise --------------------------------------------------------
duration=$(rig_seconds_of "${1:-1800}")
[[ $duration =~ ^[0-9]+$ && $duration -ge 30 ]] || { echo "usage: $0 [seconds (at least 30), or 10m, 1h]" >&2; exit 2; }
if ! command -v gnuplot >/dev/null; then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends gnuplot-nox >&2
fi
rig_build "$build" ON vantorelle VantorelleBackend.exe vantorelle-connect
out=$build/soak-$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
echo "soak: ${duration}s, results in $out" >&2
rig_run_inside "$0" "$out" "$duration"
warmup=$(cat "$out/warmup")

# ---- the plot and the summary --------------------------------------------------------------
gnuplot <<EOF
set terminal pngcairo size 900,900 font ",9"
set output "$out/soak.png"
set datafile separator ","
set key top left
set xlabel "minutes"
set grid
set arrow from $warmup/60.0, graph 0 to $warmup/60.0, graph 1 nohead dashtype 2
set multiplot layout 3,1 title "soak: app on the dashboard, backend with tunnels coming and going"
set key bottom right opaque box
set ylabel "app resident memory (MiB)"
set y2label "backend resident memory (MiB)"
set ytics nomirror
set y2tics
plot "$out/soak.csv" every ::1 using (\$1/60):(\$2/1024) with linespoints pt 7 ps 0.4 title "app", \
     "" every ::1 using (\$1/60):(\$5/1024) axes x1y2 with linespoints pt 7 ps 0.4 title "backend (right)"
unset y2label
unset y2tics
set ytics mirror
set ylabel "open descriptors"
plot "$out/soak.csv" every ::1 using (\$1/60):3 with linespoints pt 7 ps 0.4 title "app", \
     "" every ::1 using (\$1/60):6 with linespoints pt 7 ps 0.4 title "backend", \
     "" every ::1 using (\$1/60):8 with steps title "tunnels open"
set ylabel "threads"
plot "$out/soak.csv" every ::1 using (\$1/60):4 with linespoints pt 7 ps 0.4 title "app", \
     "" every ::1 using (\$1/60):7 with linespoints pt 7 ps 0.4 title "backend"
unset multiplot
EOF

# After the warm-up against the end: the median of the first window after the warm-up against
# the median of the last. Resident memory: ten minutes each (or a third of what is left when the
# run is shorter), at most 256 KiB more for the app (a climb of 600 bytes a refresh shows as
# about 2 MiB in two hours) and 1 MiB for the backend. Descriptors and threads: five minutes
# each (or a third), no more at the end. The
# backend's descriptors are judged beside its tunnels' (two for each tunnel open at that moment,
# as the backend counts them), since those come and go with the clients; single samples of that
# are noisy, as a handshake under way holds its two before /host/status counts it a tunnel.
awk -F, -v w="$warmup" -v out="$out" '
    BEGIN { n = 0 }
    NR == 1 { next }
    { t[n] = $1; for (i = 2; i <= NF; i++) v[n, i] = $i; v[n, 12] = $11 == "" ? "" : $6 - 2 * $11; n++ }
    function median(from, count,  a, i, j, x, m) {
        m = 0
        for (i = from; i < from + count; i++) if (v[i, i0] != "") a[++m] = v[i, i0] + 0
        for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    END {
        for (k = 0; k < n && t[k] < w; k++) ;
        if (n - k < 6) { print "too few samples after the warm-up"; exit 1 }
        name[2] = "app_rss_kib"; name[3] = "app_fds"; name[4] = "app_threads"
        name[5] = "backend_rss_kib"; name[6] = "backend_fds"; name[7] = "backend_threads"
        name[12] = "backend_fds_beside_tunnels"
        win = 0
        for (j = k; j < n && t[j] < t[k] + 300; j++) win++
        if (win > int((n - k) / 3)) win = int((n - k) / 3)
        rwin = 0
        for (j = k; j < n && t[j] < t[k] + 600; j++) rwin++
        if (rwin > int((n - k) / 3)) rwin = int((n - k) / 3)
        printf "%d samples, %d after the warm-up of %d s (from %d s to %d s); medians at each end of %d samples (memory) and %d (counts)\n", n, n - k, w, t[k], t[n - 1], rwin, win
        printf "%-26s %10s %10s %10s %10s %10s %s\n", "", "at start", "after w-up", "max after", "end", "growth", "goal"
        ok = 1
        split("2 3 4 5 6 7 12", rows, " ")
        for (r = 1; r <= 7; r++) {
            i = rows[r]; i0 = i
            if (v[k, i] == "") continue
            max = v[k, i]
            for (j = k; j < n; j++) if (v[j, i] + 0 > max + 0) max = v[j, i]
            if (i == 2 || i == 5) {
                first = median(k, rwin); end = median(n - rwin, rwin)
                limit = i == 2 ? 256 : 1024
                growth = end - first; goal = "<= " limit " KiB"; met = growth <= limit
            } else {
                first = median(k, win); end = median(n - win, win)
                growth = end - first; goal = "<= 0"; met = growth <= 0
                if (i == 6 && v[k, 12] != "") { goal = "(follows the tunnels)"; met = -1 }
            }
            printf "%-26s %10s %10s %10s %10.0f %10.0f %s %s\n", name[i], v[0, i], first, max, end, growth, goal, met < 0 ? "" : met ? "met" : "NOT MET"
            if (!met) ok = 0
        }
        print ok ? "goals: met" : "goals: NOT MET" > out "/goals"
    }' "$out/soak.csv" | tee "$out/summary.txt"
{
    cat "$out/goals" 2>/dev/null || true
    cat "$out/clients.log"
    echo "$(cat "$out/alive"); clients exit code $(cat "$out/clients.rc")"
    echo "load before $rig_load_before, after $rig_load_after; $(nproc) cores"
    echo "CSV $out/soak.csv, plot $out/soak.png"
} | tee -a "$out/summary.txt"
[[ $(cat "$out/clients.rc") == 0 && $(cat "$out/alive") == *"to the end" ]] && grep -q ': met' "$out/goals"
