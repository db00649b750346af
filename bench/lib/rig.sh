# Shared pieces of the long benchmarks (bench/soak, bench/scale); sourced, not run. Each script
# builds a Release tree of its own, re-runs itself with --inner in private PID, network and mount
# namespaces (the app uses the fixed port 60703 and ends every VantorelleBackend.exe of the user
# at start) and there starts the real app, the real backend and their clients.

# "30m", "1h", "90s" or plain seconds: the seconds.
rig_seconds_of() {
    case $1 in
    *h) echo $((${1%h} * 3600)) ;;
    *m) echo $((${1%m} * 60)) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
    esac
}

# Polls a command every 0.1 s for at most `seconds`; its status is the command's last one.
rig_wait() { # seconds command...
    local tries=$(($1 * 10))
    shift
    while ! "$@"; do
        ((--tries > 0)) || return 1
        sleep 0.1
    done
}

# ---- outside -----------------------------------------------------------------------------------

# Configures the tree once (a tree configured before, by VANTORELLE_*_BUILD_DIR pointing at one's
# own, is built as it is, as long as its test hooks are as asked) and builds the targets.
rig_build() { # build-dir test-hooks(ON|OFF) target...
    local build=$1 hooks=$2
    shift 2
    "$rig_root/scripts/deps.sh"
    if [[ ! -f $build/CMakeCache.txt ]] \
        || ! grep -q "^VANTORELLE_TEST_HOOKS:BOOL=$hooks\$" "$build/CMakeCache.txt"; then
        cmake -S "$rig_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DBUILD_TESTING=OFF -DVANTORELLE_TEST_HOOKS="$hooks" >/dev/null
    fi
    cmake --build "$build" --parallel "${JOBS:-2}" --target "$@" >&2
}

# Runs `script --inner args...` in namespaces of its own (a user namespace too when not root)
# and notes the load average before and after in $rig_load_before and $rig_load_after.
rig_run_inside() { # script args...
    local namespaces=(--pid --fork --net --mount --mount-proc)
    [[ $(id -u) -eq 0 ]] || namespaces=(--user --map-root-user "${namespaces[@]}")
    rig_load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    local rc=0
    unshare "${namespaces[@]}" "$1" --inner "${@:2}" || rc=$?
    rig_load_after=$(cut -d' ' -f1-3 /proc/loadavg)
    return $rc
}

# ---- inside the namespaces ---------------------------------------------------------------------

# Loopback up, a private /tmp, and a fresh HOME and XDG folders under $rig_sandbox. The
# checkout and the folders named stay where they were, also when they live under /tmp: the
# private /tmp would hide them, so each is bound back into it from the /tmp outside.
rig_inside() { # folder...
    ip link set lo up
    local keep=() p outer
    for p in "$rig_root" "$@"; do
        p=$(realpath -m "$p")
        [[ $p == /tmp/* ]] && keep+=("$p")
    done
    exec {outer}</tmp
    mount -t tmpfs tmpfs /tmp
    for p in "${keep[@]}"; do
        mkdir -p "$p"
        # As given: mount would resolve the descriptor's link to "/tmp", the inner one.
        mount --no-canonicalize --bind "/proc/self/fd/$outer/${p#/tmp/}" "$p"
    done
    exec {outer}<&-
    rig_sandbox=$(mktemp -d /tmp/vantorelle-bench.XXXXXX)
    mkdir -p "$rig_sandbox"/{home,config,data,cache,runtime}
    chmod 700 "$rig_sandbox/runtime"
    export HOME=$rig_sandbox/home XDG_CONFIG_HOME=$rig_sandbox/config
    export XDG_DATA_HOME=$rig_sandbox/data XDG_CACHE_HOME=$rig_sandbox/cache
    export XDG_RUNTIME_DIR=$rig_sandbox/runtime
    unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
}

# An X server for the app; it says its display number once it is ready for clients.
rig_start_xvfb() { # log
    exec 5< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>"$1")
    rig_xvfb_pid=$!
    local display
    read -r -t 30 display <&5 || { echo "Xvfb did not start; see $1" >&2; return 1; }
    export DISPLAY=:$display QT_QPA_PLATFORM=xcb
}

# The backend's tunnel, in front of a service on target-port, as the backend of this HOME reads it.
rig_tunnel_ini() { # data-dir listen-port target-port
    mkdir -p "$1/VantorelleBackend"
    printf '[tunnel]\nlisten=127.0.0.1:%s\ntarget=127.0.0.1:%s\n' "$2" "$3" \
        >"$1/VantorelleBackend/tunnel.ini"
}

# The app under a D-Bus session of its own, its start-up trace in log; $rig_app_pid and
# $rig_session_pid once it runs. Words in $rig_app_wrapper (heaptrack -o file, say) go before
# the app; the app is then looked for among all the processes of the namespace.
rig_start_app() { # app-binary log [VAR=value...]
    local app=$1 log=$2
    shift 2
    local wrapper=(${rig_app_wrapper:-})
    env VANTORELLE_STARTUP_TRACE=1 "$@" dbus-run-session -- bash -c 'exec "${@:2}" "$0" >"$1" 2>&1' \
        "$app" "$log" "${wrapper[@]}" &
    rig_session_pid=$!
    rig_app_pid=
    local name parent=(-P "$rig_session_pid")
    name=$(basename "$app")
    ((${#wrapper[@]} == 0)) || parent=(-n)
    rig_wait 30 eval 'rig_app_pid=$(pgrep "${parent[@]}" -x "$name")' \
        || { echo "the app did not start; see $log" >&2; return 1; }
}

# Waits for the app's start-up trace to say the dashboard is on screen.
rig_wait_dashboard() { # log
    rig_wait 60 grep -q "startup-trace page:hostInfoPage" "$1" \
        || { echo "the app did not reach the dashboard; see $1" >&2; return 1; }
}

# The control secret of the backend of this HOME, from the file it writes once its port is its
# own (the runtime folder's, or without one the data folder's run/).
rig_control_token() {
    local f
    f=$(rig_control_file control.token) && cat "$f"
}

# The backend's file of that name (control.token, control.pem), in whichever folder it uses.
rig_control_file() { # name
    for f in "$XDG_RUNTIME_DIR/VantorelleBackend/$1" \
        "${XDG_DATA_HOME:-$HOME/.local/share}/VantorelleBackend/run/$1"; do
        [[ -s $f ]] && { echo "$f"; return 0; }
    done
    return 1
}

# A request to the control API with the control secret; more curl arguments may follow.
rig_control() { # method path [curl args...]
    local token
    token=$(rig_control_token) || { echo "no control.token of the backend" >&2; return 1; }
    local pem
    pem=$(rig_control_file control.pem) || { echo "no control.pem of the backend" >&2; return 1; }
    curl -sS --max-time "${RIG_CURL_SECONDS:-60}" -X "$1" --cacert "$pem" \
        -H "Authorization: Bearer $token" "${@:3}" "https://127.0.0.1:60703$2"
}

# The backend under another file name (the app ends every VantorelleBackend.exe of the user at
# start), its output in log; waits until it listens and has written its control secret.
# $rig_backend_pid. A prefix command (prlimit ...) may go before the backend.
rig_start_backend() { # backend-binary name log [prefix command...]
    local copy=$rig_sandbox/$2 log=$3
    cp "$1" "$copy"
    "${@:4}" "$copy" >"$log" 2>&1 &
    rig_backend_pid=$!
    rig_wait 30 grep -q "control token in" "$log" \
        || { echo "the backend did not start; see $log" >&2; return 1; }
}

# Starts the host service through the control API; fails unless it says 2000.
rig_host_start() { # account password pairing-code
    local reply
    reply=$(rig_control POST /host/start -H 'Content-Type: application/json' \
        --data-binary "{\"peerID\":\"$1\",\"password\":\"$2\",\"authorization\":\"$3\"}")
    [[ $reply == *'"code":2000'* ]] || { echo "the host did not start: $reply" >&2; return 1; }
}

# Resident memory (KiB), open descriptors and threads of a process, comma-separated.
rig_sample() { # pid
    local rss threads fds
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo -)
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo -)
    fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    echo "$rss,$fds,$threads"
}
