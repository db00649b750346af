# Shell pieces for running the real tunnel in front of a private PostgreSQL cluster, shared by
# tests/tunnel/psql_through_tunnel.sh and bench/tunnel/run.sh. Source it; it defines functions
# only. Everything lives in $rig_dir, which the caller creates and removes (rig_cleanup).
# Linux only: free ports are found in /proc/net.

rig_dir=
rig_pg_bin=
rig_pg_user=
rig_backend_pid=
rig_backend_port=
rig_secret=
rig_connect_pids=()
# Network namespaces (ip netns) for the host's side (cluster, backend, control requests) and for
# vantorelle-connect; empty: the current one.
rig_host_ns=
rig_client_ns=
# Where the backend keeps its data (tunnel.ini) and its control.pem; empty: the rig's own
# folders, which a backend under Wine does not use (it takes %APPDATA% and %LOCALAPPDATA%).
rig_data_dir=
rig_control_dir=

rig_in_host() {
    if [[ -n $rig_host_ns ]]; then ip netns exec "$rig_host_ns" "$@"; else "$@"; fi
}
rig_in_client() {
    if [[ -n $rig_client_ns ]]; then ip netns exec "$rig_client_ns" "$@"; else "$@"; fi
}

# Finds initdb, pg_ctl, postgres and psql (Debian keeps them under /usr/lib/postgresql/N/bin);
# sets rig_pg_bin. False when any is missing.
rig_find_postgres() {
    local candidates=() d
    [[ -n "${PG_BINDIR:-}" ]] && candidates+=("$PG_BINDIR")
    for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
        candidates+=("$d")
    done
    for d in "${candidates[@]}"; do
        if [[ -x $d/initdb && -x $d/pg_ctl && -x $d/postgres && -x $d/psql ]]; then
            rig_pg_bin=$d
            return 0
        fi
    done
    return 1
}

# A TCP port nothing on this machine uses, below the ephemeral range so no outgoing connection
# takes it meanwhile.
rig_free_port() {
    local used=" " _ local_address port
    while read -r _ local_address _; do
        [[ $local_address == *:* ]] && used+="$((16#${local_address##*:})) "
    done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    while :; do
        port=$((20000 + RANDOM % 12000))
        [[ $used == *" $port "* ]] || { echo "$port"; return; }
    done
}

# Runs a command as the cluster's owner: PostgreSQL refuses to run as root.
rig_as_owner() {
    if [[ $(id -u) -eq 0 ]]; then
        # From a folder it can enter: the caller's may be closed to it.
        (cd "$rig_dir" && rig_in_host runuser -u "$rig_pg_user" -- "$@")
    else
        rig_in_host "$@"
    fi
}

# rig_start_cluster PORT [postgres -c settings...]: a throwaway cluster with superuser "rig",
# listening on 127.0.0.1:PORT only, its socket in the rig folder, trusting loopback.
rig_start_cluster() {
    local port=$1
    shift
    local root=$rig_dir/pg
    mkdir -p "$root"
    rig_pg_user=$(id -un)
    if [[ $(id -u) -eq 0 ]]; then
        rig_pg_user=nobody
        chmod 755 "$rig_dir"
        chown nobody "$root"
    fi
    chmod 700 "$root"
    rig_as_owner "$rig_pg_bin/initdb" -D "$root/data" -U rig -A trust -E UTF8 --locale=C \
        --no-sync --no-instructions > "$rig_dir/initdb.log" 2>&1 || {
        cat "$rig_dir/initdb.log" >&2
        return 1
    }
    local options="-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$root"
    options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    local setting
    for setting in "$@"; do
        options+=" -c $setting"
    done
    rig_as_owner "$rig_pg_bin/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 60 \
        -o "$options" start > "$rig_dir/pg_ctl.log" 2>&1 || {
        cat "$rig_dir/pg_ctl.log" "$root/server.log" >&2
        return 1
    }
}

rig_stop_cluster() {
    [[ -f $rig_dir/pg/data/postmaster.pid ]] || return 0
    rig_as_owner "$rig_pg_bin/pg_ctl" -D "$rig_dir/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
}

# rig_start_backend EXE CONTROL_PORT TUNNEL_PORT TARGET_PORT [LISTEN_HOST]: the real backend, its
# data folder in the rig, its tunnel forwarding LISTEN_HOST:TUNNEL_PORT (127.0.0.1 unless given)
# to 127.0.0.1:TARGET_PORT.
rig_start_backend() {
    local exe=$1
    rig_backend_port=$2
    rig_write_tunnel_ini "$3" "$4" "${5:-127.0.0.1}"
    # The control secret, handed over as the app does; its control.token in the rig's folder.
    rig_secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
    mkdir -p "$rig_dir/runtime"
    chmod 700 "$rig_dir/runtime"
    # env and ip netns exec both exec the program: $! is the backend's own pid.
    local in_ns=()
    [[ -n $rig_host_ns ]] && in_ns=(ip netns exec "$rig_host_ns")
    "${in_ns[@]}" env XDG_DATA_HOME="$rig_dir/data" XDG_RUNTIME_DIR="$rig_dir/runtime" \
        VANTORELLE_BACKEND_PORT="$rig_backend_port" VANTORELLE_CONTROL_SECRET="$rig_secret" \
        "$exe" > "$rig_dir/backend.log" 2>&1 &
    rig_backend_pid=$!
    rig_wait_line "$rig_dir/backend.log" "started: listening on 127.0.0.1:$rig_backend_port" \
        "$rig_backend_pid" "the backend did not start" || return 1
    # Its control.token and control.pem are written after it holds its port; it says so then.
    rig_wait_line "$rig_dir/backend.log" "control token in " "$rig_backend_pid" \
        "the backend wrote no control token"
}

# rig_wait_line LOG PATTERN PID WHAT: returns once LOG has a line with PATTERN (30 s at most);
# false, saying WHAT and showing the log, when PID ends first or the time is up.
rig_wait_line() {
    local _
    for _ in $(seq 300); do
        grep -q "$2" "$1" && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    echo "$4:" >&2
    cat "$1" >&2
    return 1
}

# rig_write_tunnel_ini TUNNEL_PORT TARGET_PORT [LISTEN_HOST]: read by the backend on every start of
# the host service.
rig_write_tunnel_ini() {
    local data=${rig_data_dir:-$rig_dir/data}/VantorelleBackend
    mkdir -p "$data"
    printf '[tunnel]\nlisten=%s:%s\ntarget=127.0.0.1:%s\n' "${3:-127.0.0.1}" "$1" "$2" \
        > "$data/tunnel.ini"
}

# rig_control POST|GET PATH [JSON]: one control API request; prints the reply body.
rig_control() {
    local args=(-sS --max-time 60 -X "$1" -H "Authorization: Bearer $rig_secret")
    [[ $# -ge 3 ]] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
    # The backend made its own key pair; its certificate lies beside its token.
    rig_in_host curl "${args[@]}" \
        --cacert "${rig_control_dir:-$rig_dir/runtime/VantorelleBackend}/control.pem" \
        "https://127.0.0.1:$rig_backend_port$2"
}

# rig_start_host ACCOUNT PASSWORD PAIRING_CODE: starts (the first time registers) the host.
rig_start_host() {
    local reply
    reply=$(rig_control POST /host/start "{\"peerID\":\"$1\",\"password\":\"$2\",\"authorization\":\"$3\"}")
    [[ $reply == *'"code":2000'* ]] && return 0
    echo "the host service did not start: $reply" >&2
    return 1
}

rig_stop_host() {
    rig_control POST /host/stop > /dev/null
}

# rig_start_connect EXE HOST_PORT ACCOUNT CLIENT_ID CODE LISTEN LOG [HOST]: vantorelle-connect
# in the background (in rig_client_ns when set), reaching HOST (127.0.0.1 unless given), returned
# once it listens on LISTEN (a port of 127.0.0.1, or unix:PATH); its pid is in rig_connect_pid.
rig_connect_pid=
rig_start_connect() {
    local log=$7 in_ns=() listen=127.0.0.1:$6
    [[ $6 == unix:* ]] && listen=$6
    [[ -n $rig_client_ns ]] && in_ns=(ip netns exec "$rig_client_ns")
    "${in_ns[@]}" env VANTORELLE_PAIRING_CODE="$5" "$1" --host "${8:-127.0.0.1}:$2" --peer "$3" \
        --client-id "$4" --listen "$listen" > "$log" 2>&1 < /dev/null &
    rig_connect_pid=$!
    rig_connect_pids+=("$rig_connect_pid")
    rig_wait_line "$log" "listening on $listen" "$rig_connect_pid" \
        "vantorelle-connect did not start listening"
}

# Ends what the rig started, by pid, and removes its folder.
rig_cleanup() {
    local pid
    for pid in "${rig_connect_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [[ -n $rig_backend_pid ]]; then
        kill "$rig_backend_pid" 2>/dev/null || true
        wait "$rig_backend_pid" 2>/dev/null || true
    fi
    if [[ -n $rig_dir ]]; then
        [[ -n $rig_pg_bin ]] && rig_stop_cluster
        rm -rf "$rig_dir"
    fi
    return 0
}

# rig_wait_listening PORT: returns once something listens on 127.0.0.1:PORT (10 s at most).
rig_wait_listening() {
    local hex _ local_address state
    hex=$(printf '%04X' "$1")
    for _ in $(seq 200); do
        while read -r _ local_address _ state _; do
            [[ $state == 0A && $local_address == *:$hex ]] && return 0
        done < /proc/net/tcp
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}
