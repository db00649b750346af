#!/usr/bin/env bash
# The performance baseline in one go, printed as one Markdown table:
#   - time from process start to the start-up page's first frame and to the host start screen's,
#     next to the first frame of a minimal Qt Quick window that shows one text (the floor);
#   - peak resident memory (VmHWM) of the app on the dashboard with 1,000 clients, next to the
#     floor's, and the app's CPU time per minute there;
#   - the decode benchmark, the tunnel benchmark (when bench/tunnel/run.sh exists) and the
#     control API's throughput against nginx (bench/backend/run.sh).
# It installs what is missing (scripts/deps.sh) and builds a Release tree of its own.
#
# The windows are real X windows on Xvfb, drawn with Mesa's software OpenGL (llvmpipe), app and
# floor alike. The app talks to its backend on the fixed port 127.0.0.1:60703 and kills every
# process named VantorelleBackend.exe at start; so that neither touches anything else on the
# machine, the UI part and the control API benchmark run in private PID, network and mount
# namespaces (unshare; a user namespace too when not run as root, and then the control API
# benchmark, whose nginx needs real user switching, runs outside), with their own loopback,
# /tmp, X server and D-Bus session.
#
#   bench/baseline/run.sh
#   RUNS=15 DASHBOARD_RUNS=3 CPU_SECONDS=60 BASELINE_SKIP="backend tunnel" bench/baseline/run.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VANTORELLE_BASELINE_BUILD_DIR:-$root/build-baseline}
out=$build/baseline
runs=${RUNS:-15}
dashboard_runs=${DASHBOARD_RUNS:-3}
cpu_seconds=${CPU_SECONDS:-60}
settle_seconds=${SETTLE_SECONDS:-10}
clients=1000
skip=" ${BASELINE_SKIP:-} "
renderers=${RENDERERS:-gl software}
bin=$build/bin
bench_bin=$build/bench/bin

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
record() { printf '%s\n' "$2" >> "$out/$1"; } # record FIGURE VALUE: one sample a line

# ---- the UI measurements, run inside the namespaces ------------------------------------------

# One app or floor run; its figures go to $out/<prefix>.<name>.
measure() { # prefix log bench_startup-args...
    local prefix=$1 log=$2
    shift 2
    local result
    if ! result=$("$bench_bin/bench_startup" "$@" 2>>"$log"); then
        echo "run failed: $*; see $log" >&2
        return 1
    fi
    while read -r kind name value rest; do
        case $kind in
        mark) record "$prefix.$name" "$value" ;;
        cpu-s) record "$prefix.cpu-per-min" "$(awk -v c="$name" -v w="$value" 'BEGIN { printf "%.2f", c * 60 / w }')" ;;
        vmhwm-kb) record "$prefix.vmhwm-kb" "$name" ;;
        esac
    done <<<"$result"
}

startup_runs() { # renderer
    local r=$1
    local app_marks=(--mark first-frame --mark page:hostStartView --mark settled:hostStartView)
    # A first run of each fills the font and shader caches; it is not counted. The floor's says
    # which renderer and render loop Qt Quick picked.
    QSG_INFO=1 measure "$r.warmup" "$out/$r.floor-info.log" --mark first-frame \
        -- "$bench_bin/bench_floor" || record failures "$r.warmup"
    measure "$r.warmup" "$out/$r.app.log" "${app_marks[@]}" -- "$bin/vantorelle" \
        || record failures "$r.warmup"
    for _ in $(seq "$runs"); do
        measure "$r.floor" "$out/$r.floor.log" --mark first-frame -- "$bench_bin/bench_floor" \
            || record failures "$r.floor"
        measure "$r.app" "$out/$r.app.log" "${app_marks[@]}" -- "$bin/vantorelle" \
            || record failures "$r.app"
    done
}

# The dashboard: the real app against a scripted backend on 60703 that reports 1,000 clients,
# whose counts move with every reply. The backend the app launches finds the port taken and
# ends; the scripted one answers.
dashboard_runs() { # renderer
    local r=$1 fifo
    fifo=$(mktemp -u /tmp/vantorelle-fake.XXXXXX)
    mkfifo "$fifo"
    for i in $(seq "$dashboard_runs"); do
        local fake_out=$out/$r.fake.$i.out
        QT_QPA_PLATFORM=offscreen "$bench_bin/bench_dashboard" --serve --port 60703 \
            --clients $clients <"$fifo" >"$fake_out" 2>>"$out/fake.log" &
        local fake_pid=$!
        exec 4>"$fifo" # its input; closing it ends the scripted backend
        for _ in $(seq 200); do
            [[ -s $fake_out ]] && break
            sleep 0.05
        done
        if [[ $(head -n1 "$fake_out") != 60703 ]]; then
            echo "the scripted backend did not start on 60703; see $out/fake.log" >&2
            exec 4>&-
            wait "$fake_pid" || true
            record failures "$r.dashboard"
            continue
        fi
        measure "$r.dashboard" "$out/$r.dashboard.log" --cpu-after page:hostInfoPage \
            --settle-s "$settle_seconds" --cpu-s "$cpu_seconds" --timeout-s 60 \
            -- "$bin/vantorelle" || record failures "$r.dashboard"
        exec 4>&-
        wait "$fake_pid" || true
        record "$r.dashboard.replies" "$(awk '/^client-info replies:/ { print $3 }' "$fake_out")"
        # The floor over the same settle time, in the same X server.
        measure "$r.floor-memory" "$out/$r.floor.log" --mark first-frame \
            --hold-s "$settle_seconds" -- "$bench_bin/bench_floor" || record failures "$r.floor-memory"
    done
    rm -f "$fifo"
}

inner() {
    local private=$1
    if [[ $private == 1 ]]; then
        ip link set lo up
        mount -t tmpfs tmpfs /tmp
    fi
    local sandbox
    sandbox=$(mktemp -d /tmp/vantorelle-baseline.XXXXXX)
    mkdir -p "$sandbox"/{home,config,data,cache,runtime}
    chmod 700 "$sandbox/runtime"
    export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data
    export XDG_CACHE_HOME=$sandbox/cache XDG_RUNTIME_DIR=$sandbox/runtime
    unset WAYLAND_DISPLAY QT_QUICK_BACKEND QSG_RENDER_LOOP
    . "$root/scripts/xvfb.sh"
    xvfb_start "$out/xvfb.log" || return 1
    export DISPLAY=$xvfb_display QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
    local rc=0
    dbus-run-session -- bash -c '
        eval "$(printf vantorelle | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
        export GNOME_KEYRING_CONTROL
        "$0" --measure' "$0" || rc=$?
    xvfb_stop
    return $rc
}

if [[ ${1:-} == --inner ]]; then
    inner "$2"
    exit
fi
if [[ ${1:-} == --measure ]]; then
    if (exec 3<>/dev/tcp/127.0.0.1/60703) 2>/dev/null; then
        echo "something listens on 127.0.0.1:60703; the app's backend needs that port" >&2
        exit 1
    fi
    if [[ $skip != *" backend "* && $backend_inside == 1 ]]; then
        echo "== backend (wrk against nginx)" >&2
        VANTORELLE_BUILD_DIR=$build "$root/bench/backend/run.sh" >"$out/backend.txt" 2>&1 || true
    fi
    echo "== start-up and dashboard ($runs start-ups, $dashboard_runs x ${cpu_seconds}s dashboard)" >&2
    for r in $renderers; do
        case $r in
        gl) unset QT_QUICK_BACKEND ;;
        software) export QT_QUICK_BACKEND=software ;;
        *) echo "unknown renderer $r (gl, software)" >&2; exit 2 ;;
        esac
        startup_runs "$r"
        dashboard_runs "$r"
    done
    exit
fi

# ---- build, the other benchmarks, the table --------------------------------------------------

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVANTORELLE_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" --parallel "${JOBS:-2}" --target vantorelle VantorelleBackend.exe \
    bench_floor bench_startup bench_dashboard bench_decode >&2
# The control API benchmark's tools, installed here as bench/backend/run.sh would: inside the
# namespaces there is no network.
if [[ $skip != *" backend "* ]]; then
    . "$root/bench/lib/tools.sh"
    bench_install_load_tools
fi
rm -rf "$out"
mkdir -p "$out"
{
    echo "date: $(date -u +%FT%TZ), commit: $(git -C "$root" rev-parse --short HEAD), $(nproc) cores"
    echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/env.txt"

echo "== decode" >&2
decode_out=
if [[ $skip != *" decode "* ]]; then
    decode_out=$("$bin/bench_decode" 10000 300)
    echo "$decode_out" >"$out/decode.txt"
fi

echo "== tunnel" >&2
tunnel_out=
tunnel_state="skipped: bench/tunnel/run.sh is not in this tree"
if [[ $skip == *" tunnel "* ]]; then
    tunnel_state="skipped (BASELINE_SKIP)"
elif [[ -x $root/bench/tunnel/run.sh ]]; then
    if tunnel_out=$(VANTORELLE_BENCH_BUILD_DIR=$build JOBS=${JOBS:-2} "$root/bench/tunnel/run.sh" \
        2>"$out/tunnel.err"); then
        tunnel_state=ran
    else
        tunnel_state="failed (exit $?); see $out/tunnel.err"
    fi
    echo "$tunnel_out" >"$out/tunnel.txt"
fi

namespaces=(--pid --fork --net --mount --mount-proc)
isolation="private PID, network and mount namespaces"
export backend_inside=1
if [[ $(id -u) -ne 0 ]]; then
    namespaces=(--user --map-root-user "${namespaces[@]}")
    isolation="private user, PID, network and mount namespaces"
    backend_inside=0
fi
if ! unshare "${namespaces[@]}" true 2>/dev/null; then
    isolation="none (unshare unavailable): shared loopback and process list"
    backend_inside=0
fi
if [[ $skip != *" backend "* && $backend_inside == 0 ]]; then
    echo "== backend (wrk against nginx), outside the namespaces" >&2
    if (exec 3<>/dev/tcp/127.0.0.1/60703) 2>/dev/null; then
        echo "skipped: something listens on 127.0.0.1:60703" >"$out/backend.txt"
    else
        VANTORELLE_BUILD_DIR=$build "$root/bench/backend/run.sh" >"$out/backend.txt" 2>&1 || true
    fi
fi
if [[ $isolation == none* ]]; then
    "$0" --inner 0
else
    unshare "${namespaces[@]}" "$0" --inner 1
fi
backend_out=
[[ -f $out/backend.txt ]] && backend_out=$(cat "$out/backend.txt")
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/env.txt"

# ---- the table -------------------------------------------------------------------------------
fig() { [[ -f $out/$1 ]] && median <"$out/$1" || echo -; }
n() { [[ -f $out/$1 ]] && wc -l <"$out/$1" || echo 0; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
met() { awk -v r="$1" -v g="$2" 'BEGIN { if (r == "-") print "-"; else print (r <= g ? "yes" : "**no**") }'; }
met_ge() { awk -v r="$1" -v g="$2" 'BEGIN { if (r == "-") print "-"; else print (r >= g ? "yes" : "**no**") }'; }
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
mib() { awk -v k="$1" 'BEGIN { if (k == "-") print "-"; else printf "%.1f", k / 1024 }'; }
samples() { [[ -f $out/$1 ]] && paste -sd' ' "$out/$1" || echo -; }

ui_rows() { # renderer label
    local r=$1 label=$2 floor_ff app_ff app_hs app_settled dash_hwm floor_hwm x
    floor_ff=$(fig "$r.floor.first-frame")
    app_ff=$(fig "$r.app.first-frame")
    app_hs=$(fig "$r.app.page:hostStartView")
    app_settled=$(fig "$r.app.settled:hostStartView")
    dash_hwm=$(mib "$(fig "$r.dashboard.vmhwm-kb")")
    floor_hwm=$(mib "$(fig "$r.floor-memory.vmhwm-kb")")
    x=$(ratio "$app_ff" "$floor_ff")
    row "$label: start-up page, first frame (ms from process start, median of $(n "$r.app.first-frame"))" "$app_ff" "$floor_ff" "$x" "≤ 1.5×" "$(met "$x" 1.5)"
    x=$(ratio "$app_hs" "$floor_ff")
    row "$label: host start screen, first frame (ms)" "$app_hs" "$floor_ff" "$x" "≤ 1.5×" "$(met "$x" 1.5)"
    x=$(ratio "$app_settled" "$floor_ff")
    row "$label: host start screen, slide-in done (ms; the toolkit's 400 ms page transition)" "$app_settled" "$floor_ff" "$x" "-" "-"
    x=$(ratio "$dash_hwm" "$floor_hwm")
    row "$label: dashboard, $clients clients, peak RSS of the app (MiB, median of $(n "$r.dashboard.vmhwm-kb"))" "$dash_hwm" "$floor_hwm" "$x" "≤ 1.5×" "$(met "$x" 1.5)"
    row "$label: dashboard, $clients clients, app CPU time per minute (s; ${cpu_seconds} s measured after ${settle_seconds} s)" "$(fig "$r.dashboard.cpu-per-min")" "-" "-" "-" "-"
}

echo
echo "| figure | measured | floor | ratio | goal | met |"
echo "|---|---|---|---|---|---|"
for r in $renderers; do
    case $r in
    gl) ui_rows gl "OpenGL (llvmpipe)" ;;
    software) ui_rows software "software scene graph" ;;
    esac
done
if [[ -n $decode_out ]]; then
    # Thread CPU medians: load from elsewhere on the machine moves them less than wall time.
    d_floor=$(awk '/floor\)/ { print $(NF - 2) }' <<<"$decode_out")
    d_full=$(awk '/ClientInfoResponse::fromJson/ { print $(NF - 2) }' <<<"$decode_out")
    w_floor=$(awk '/floor\)/ { for (i = 1; i < NF; i++) if ($(i + 1) == "us") { print $i; exit } }' <<<"$decode_out")
    w_full=$(awk '/ClientInfoResponse::fromJson/ { for (i = 1; i < NF; i++) if ($(i + 1) == "us") { print $i; exit } }' <<<"$decode_out")
    x=$(ratio "$d_full" "$d_floor")
    row "decode 10,000 clients, thread CPU (µs, median; floor QJsonDocument::fromJson)" "$d_full" "$d_floor" "$x" "≤ 2×" "$(met "$x" 2)"
    x=$(ratio "$w_full" "$w_floor")
    row "decode 10,000 clients, wall (µs, median)" "$w_full" "$w_floor" "$x" "≤ 2×" "$(met "$x" 2)"
else
    row "decode" "skipped (BASELINE_SKIP)" "-" "-" "-" "-"
fi
if [[ $tunnel_state == ran ]]; then
    # Its summary: pgbench -S per path (tps, x direct), then the transfer per path (MiB/s, x socat).
    read -r t_tps t_direct t_mibps t_socat < <(awk '
        /^pgbench -S \(median\)/ { part = "pg"; next }
        /MiB transfer \(median\)/ { part = "transfer"; next }
        part == "pg" && $1 == "direct" { direct = $2 }
        part == "pg" && $1 == "tunnel" { tps = $4 }
        part == "transfer" && $1 == "socat" && NF == 5 { socat = $2 }
        part == "transfer" && $1 == "tunnel" { mibps = $4 }
        END { print (tps == "" ? "-" : tps), (direct == "" ? "-" : direct), (mibps == "" ? "-" : mibps), (socat == "" ? "-" : socat) }' <<<"$tunnel_out")
    x=$(ratio "$t_tps" "$t_direct")
    row "tunnel: pgbench -S through the tunnel and vantorelle-connect (tps; floor direct)" "$t_tps" "$t_direct" "$x" "≥ 0.85×" "$(met_ge "$x" 0.85)"
    x=$(ratio "$t_mibps" "$t_socat")
    row "tunnel: 1 GiB transfer (MiB/s; floor one socat relay)" "$t_mibps" "$t_socat" "$x" "≥ 1×" "$(met_ge "$x" 1)"
else
    row "tunnel (bench/tunnel/run.sh)" "$tunnel_state" "-" "-" "-" "-"
fi
if grep -q '^backend, 64' <<<"$backend_out"; then
    b=$(awk '/^backend, 64/ { print $4 }' <<<"$backend_out")
    f=$(awk '/^nginx, 64/ { print $4 }' <<<"$backend_out")
    row "GET /host/status, 64 connections (requests/s; floor nginx serving the reply as a file)" "$b" "$f" "$(ratio "$b" "$f")" "-" "-"
elif [[ $skip != *" backend "* ]]; then
    row "GET /host/status (bench/backend/run.sh)" "failed; see $out/backend.txt" "-" "-" "-" "-"
fi

echo
for r in $renderers; do
    info=$out/$r.floor-info.log
    renderer=$(sed -n 's/.*RENDERER: \(.*\) VERSION.*/OpenGL \1/p' "$info" 2>/dev/null | head -n1)
    loop=$(grep -h -o -m1 '[a-z]* render loop' "$info" 2>/dev/null || true)
    if [[ $r == software ]]; then
        renderer="QT_QUICK_BACKEND=software"
        loop=${loop:-"its own render loop"}
    fi
    echo "- $r: Xvfb 1280x800x24, xcb, $renderer, $loop. Samples (ms): floor $(samples "$r.floor.first-frame"); start-up page $(samples "$r.app.first-frame"); host start $(samples "$r.app.page:hostStartView"). Client-info replies per dashboard run: $(samples "$r.dashboard.replies") (one per 2 s expected)."
    if [[ -s $out/$r.app.log ]]; then
        echo "  What the app wrote at start-up (the status probe's outcome): $(sort "$out/$r.app.log" | uniq -c | sort -rn | head -2 | sed 's/^ *//' | cut -c1-110 | paste -sd';')"
    fi
    if [[ -s $out/$r.dashboard.log ]]; then
        echo "  The app wrote on the dashboard (see $out/$r.dashboard.log): $(sort "$out/$r.dashboard.log" | uniq -c | sort -rn | head -3 | paste -sd';')"
    fi
done
echo "- Isolation: $isolation. $(grep -h '^load before' "$out/env.txt"); $(grep -h '^load after' "$out/env.txt")."
[[ -s $out/failures ]] && echo "- **Failed runs** (not counted): $(sort "$out/failures" | uniq -c | paste -sd' ')."
for part in decode_out tunnel_out backend_out; do
    [[ -n ${!part} ]] || continue
    echo
    echo '```'
    echo "${!part}"
    echo '```'
done
echo
echo "Logs and samples: $out"
