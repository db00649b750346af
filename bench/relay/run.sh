#!/usr/bin/env bash
# A client behind its NAT reaching PostgreSQL on a host behind its home router, over the NAT rig
# (tests/support/nat_rig.sh) with delay on every link to the internet, by each path a user has:
#  - direct: the home router forwards TCP 60704 to the host, and vantorelle-connect reaches the
#    backend's tunnel at the router's public address;
#  - ssh: the host keeps a reverse forward (`ssh -R`) of its own sshd to the relay machine, and
#    the client goes `ssh -J relay` to it with `-L` forwards, so both NATs are crossed outwards
#    only and the bytes pass the relay machine, as through a TURN relay;
#  - relay: vantorelle-connect through the TURN relay (coturn on the relay machine) to the
#    host's allocation, which the backend holds with its [relay] section.
# Each path: `pgbench -S` for DURATION seconds and a 1 GiB transfer from the host to the client
# (timed at the client until the last byte), medians of REPS runs; the ratios relay/ssh and
# relay/direct; and the relay machine's CPU a transaction (coturn's, or its sshd's) over the
# pgbench runs, from /proc/PID/stat.
#
# This kernel has no netem, so a delayed link is two vde_switch with a tap each (one in either
# namespace) joined by wirefilter, which holds each frame DELAY_MS in each direction (and, with
# BANDWIDTH, limits bytes a second). Needs root. Installs what is missing with apt-get (nftables,
# vde2, coturn, OpenSSH, socat, PostgreSQL) and builds its own Release tree (build-bench).
#
#   sudo bench/relay/run.sh
#   VANTORELLE_BIN_DIR=build/bin PATHS="direct ssh" sudo bench/relay/run.sh
#   DELAY_MS=20 BANDWIDTH=12500000 REPS=3 DURATION=20 CLIENTS=4 SCALE=10 sudo bench/relay/run.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/support/tunnel_rig.sh"
source "$root/tests/support/nat_rig.sh"
[[ $(id -u) -eq 0 ]] || { echo "bench/relay/run.sh needs root (network namespaces)" >&2; exit 1; }
build=${VANTORELLE_BENCH_BUILD_DIR:-$root/build-bench}
delay_ms=${DELAY_MS:-10}
bandwidth=${BANDWIDTH:-}
reps=${REPS:-3}
duration=${DURATION:-20}
clients=${CLIENTS:-4}
threads=${THREADS:-2}
scale=${SCALE:-10}
bytes=${BYTES:-1073741824}
read -r -a paths <<<"${PATHS:-direct ssh relay}"
pg_port=5432
source_port=5433 # the transfer's source on the host
tunnel_port=$nat_forward_port
control_port=60703
host_sshd_port=2222
relay_back_port=2200 # on the relay: the host's reverse forward to its sshd
turn_port=3478

missing=()
command -v nft >/dev/null || missing+=(nftables)
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || missing+=(vde2)
command -v turnserver >/dev/null || missing+=(coturn)
command -v socat >/dev/null || missing+=(socat)
command -v ssh >/dev/null && command -v ssh-keygen >/dev/null || missing+=(openssh-client)
[[ -x /usr/sbin/sshd ]] || missing+=(openssh-server)
rig_find_postgres && [[ -x $rig_pg_bin/pgbench ]] || missing+=(postgresql-15 postgresql-client-15)
if [[ ${#missing[@]} -gt 0 ]]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    rig_find_postgres || { echo "PostgreSQL binaries are still missing" >&2; exit 1; }
fi
pgbench=$rig_pg_bin/pgbench

# VANTORELLE_BIN_DIR: the programs of a build made already, instead.
bin=${VANTORELLE_BIN_DIR:-}
if [[ -z $bin ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --parallel "${JOBS:-2}" --target VantorelleBackend vantorelle-connect >/dev/null
    bin=$build/bin
fi

work=$(mktemp -d /tmp/vantorelle-relay-bench.XXXXXX)
chmod 755 "$work"
rig_dir=$work/rig
nat_dir=$work/nat
mkdir -p "$rig_dir" "$nat_dir/vde"
cleanup() {
    local file
    rig_cleanup
    nat_cleanup
    # vde_switch and wirefilter run as daemons: ended by the pids they wrote.
    for file in "$nat_dir"/vde/*.pid "$work"/*.pid; do
        [[ -f $file ]] && kill "$(cat "$file")" 2>/dev/null || true
    done
    if [[ -n ${KEEP:-} ]]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

# The links to the internet's bridge get the delay; the LANs stay veth pairs.
vde_link() { # NS_A IF_A NS_B IF_B
    if [[ $3 != "${nat_ns[inet]}" ]]; then
        ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
        return
    fi
    local d=$nat_dir/vde/$4 filter=(-d "$delay_ms")
    [[ -n $bandwidth ]] && filter+=(-b "$bandwidth")
    ip netns exec "$1" vde_switch -s "$d-a" -t "$2" -d -p "$d-a.pid"
    ip netns exec "$3" vde_switch -s "$d-b" -t "$4" -d -p "$d-b.pid"
    wirefilter -v "$d-a:$d-b" "${filter[@]}" --daemon --pidfile "$d-w.pid"
    local _
    for _ in $(seq 100); do
        ip -n "$1" link show "$2" >/dev/null 2>&1 && ip -n "$3" link show "$4" >/dev/null 2>&1 \
            && [[ -s $d-w.pid ]] && return 0
        sleep 0.05
    done
    echo "the delayed link $2-$4 did not come up" >&2
    return 1
}
nat_link_hook=vde_link
nat_setup --forward
relay_ip=$nat_relay_ip
home_ip=$(nat_host_public_ip)

# The host: PostgreSQL with pgbench's tables, the transfer's source, the backend's tunnel.
rig_host_ns=${nat_ns[host]}
rig_client_ns=${nat_ns[client]}
rig_start_cluster "$pg_port" shared_buffers=256MB max_connections=200
export PGUSER=rig PGDATABASE=postgres
unset PGHOST PGPORT PGPASSWORD PGSERVICE
nat_in host "$pgbench" -h 127.0.0.1 -p "$pg_port" -i -q -s "$scale" > "$work/pgbench-init.log" 2>&1 \
    || { cat "$work/pgbench-init.log" >&2; exit 1; }
nat_start source host socat -U "TCP-LISTEN:$source_port,bind=127.0.0.1,reuseaddr,fork" \
    "SYSTEM:head -c $bytes /dev/zero"
nat_wait_listening host "$source_port"

account=bench
password="bench password"
code=bench-pairing-code
cp "$bin/VantorelleBackend.exe" "$work/VantorelleBackend-bench"
rig_start_backend "$work/VantorelleBackend-bench" "$control_port" "$tunnel_port" "$pg_port" '*'
rig_start_host "$account" "$password" "$code"

# OpenSSH: a server on the relay machine and one on the host (loopback only), keys of their own.
ssh_dir=$work/ssh
mkdir -p "$ssh_dir" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/user_key"
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
sshd_config() { # FILE LISTEN PORT
    printf '%s\n' "Port $3" "ListenAddress $2" "HostKey $ssh_dir/host_key" \
        "AuthorizedKeysFile $ssh_dir/authorized_keys" "PidFile none" \
        "PasswordAuthentication no" "KbdInteractiveAuthentication no" \
        "PermitRootLogin prohibit-password" "StrictModes no" "UsePAM no" \
        "AllowTcpForwarding yes" "GatewayPorts no" > "$1"
}
sshd_config "$ssh_dir/relay_sshd" "$relay_ip" 22
sshd_config "$ssh_dir/host_sshd" 127.0.0.1 "$host_sshd_port"
nat_start relay-sshd relay /usr/sbin/sshd -D -e -f "$ssh_dir/relay_sshd"
nat_start host-sshd host /usr/sbin/sshd -D -e -f "$ssh_dir/host_sshd"
nat_wait_listening relay 22
nat_wait_listening host "$host_sshd_port"
user=$(id -un)
cat > "$ssh_dir/config" <<EOF
Host *
    User $user
    IdentityFile $ssh_dir/user_key
    IdentitiesOnly yes
    BatchMode yes
    StrictHostKeyChecking no
    UserKnownHostsFile /dev/null
    LogLevel ERROR
    ExitOnForwardFailure yes
    ServerAliveInterval 15
Host relay
    HostName $relay_ip
Host home
    HostName 127.0.0.1
    Port $relay_back_port
    ProxyJump relay
EOF
# The host's way in, held open from inside its NAT.
nat_start host-reverse host ssh -F "$ssh_dir/config" -N \
    -R "127.0.0.1:$relay_back_port:127.0.0.1:$host_sshd_port" relay
nat_wait_listening relay "$relay_back_port"

# coturn on the relay machine, TCP and UDP on 3478, long-term credentials; the key stands in its
# configuration as coturn's hash of user, realm and password, and the password in a file of its own.
# Hardened as an operator would: no peers but its own address, which the client's relayed
# connections to the host's allocation come from.
turn_user=bench
turn_realm=vantorelle.test
turn_password=$(head -c 18 /dev/urandom | base64)
(umask 077 && printf '%s' "$turn_password" > "$work/turn.password")
turn_key=$(printf '%s' "$turn_user:$turn_realm:$turn_password" | md5sum | cut -d' ' -f1)
nat_coturn_conf "$work/turnserver.conf" "$work" "listening-port=$turn_port" min-port=49152 \
    max-port=49999 "realm=$turn_realm" "user=$turn_user:0x$turn_key" no-tls \
    "log-file=$nat_dir/turnserver-file.log"
nat_start turnserver relay turnserver -c "$work/turnserver.conf"
nat_wait_listening relay "$turn_port"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# CPU time (clock ticks, user and system) of the relay machine's daemon that carries a path's
# bytes: coturn for relay; for ssh the relay's sshd with its children (one for the client's jump,
# one for the host's reverse forward). Nothing for direct: only the routers' kernels are between.
relay_cpu_ticks() { # PATH
    local pids=() pid sum=0 f
    case $1 in
        relay) pids=("${nat_pids[turnserver]}") ;;
        ssh) mapfile -t pids < <(descendants "${nat_pids[relay-sshd]}") ;;
        *) return 0 ;;
    esac
    for pid in "${pids[@]}"; do
        # utime and stime, counted after the command's name, which may hold blanks.
        f=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
        read -r -a f <<<"$f"
        sum=$((sum + f[11] + f[12]))
    done
    echo "$sum"
}
descendants() { # PID: it and all its descendants
    local pid
    echo "$1"
    for pid in $(ps -o pid= --ppid "$1"); do
        descendants "$pid"
    done
}

tps() { # PORT PATH: pgbench -S from the client through its port 127.0.0.1:PORT; prints tps,
    # transactions and the relay daemon's CPU ticks over the run
    local out before after
    before=$(relay_cpu_ticks "$2")
    out=$(nat_in client "$pgbench" -h 127.0.0.1 -p "$1" -n -S -c "$clients" -j "$threads" \
        -T "$duration" 2>&1) || { echo "$out" >&2; return 1; }
    after=$(relay_cpu_ticks "$2")
    awk -v cpu="$((${after:-0} - ${before:-0}))" '
        /^number of transactions actually processed:/ { tx = $NF }
        /^tps = .*without initial connection time/ { tps = $3 }
        END { printf "%.0f %d %d\n", tps, tx, cpu }' <<<"$out"
}
mibps() { # PORT: MiB/s of the transfer from the host's source through 127.0.0.1:PORT
    local start end got
    start=$(date +%s.%N)
    got=$(nat_in client socat -u "TCP:127.0.0.1:$1" - | wc -c)
    end=$(date +%s.%N)
    # A short transfer is told and timed over what came: the table marks its path.
    [[ $got -eq $bytes ]] || echo "  the transfer brought $got bytes, $((bytes - got)) short of $bytes" >&2
    awk -v b="$got" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / 1048576 / (e - s) }'
}

# Each path_ function sets up its way from the client's 127.0.0.1:15432 to the host's tunnel
# target (PostgreSQL, then the source; ssh forwards 15432 to PostgreSQL and 15433 to the source),
# or returns 1 when it cannot yet.
connect_pids=()
start_connect() { # NAME [more arguments of vantorelle-connect]: listening on $listen_at
    local log=$work/$1.connect.log at=${listen_at:-127.0.0.1:15432}
    # ip netns exec execs the tool: $! is its own pid.
    ip netns exec "${nat_ns[client]}" env VANTORELLE_PAIRING_CODE="$code" "$bin/vantorelle-connect" \
        --peer "$account" --client-id "$1" --listen "$at" "${@:2}" \
        > "$log" 2>&1 < /dev/null &
    connect_pids+=($!)
    rig_wait_line "$log" "listening on $at" "$!" "vantorelle-connect ($1) did not start"
}
stop_path() {
    local pid
    for pid in "${connect_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    connect_pids=()
    nat_stop client-ssh
}

path_direct() {
    start_connect direct --host "$home_ip:$tunnel_port"
}
path_ssh() {
    nat_start client-ssh client ssh -F "$ssh_dir/config" -N -L "127.0.0.1:15432:127.0.0.1:$pg_port" \
        -L "127.0.0.1:15433:127.0.0.1:$source_port" home
    nat_wait_listening client 15433 || { cat "$nat_dir/client-ssh.log" >&2; return 1; }
}
# Through coturn: the host's allocation is made at each start of its service, and its relayed
# address is on the backend's console; the client's tool takes an allocation of its own for each
# tunnel and reaches it.
path_relay() {
    local log=$rig_dir/backend.log relayed _
    for _ in $(seq 300); do
        relayed=$(tail -n "+$((host_started_at + 1))" "$log" \
            | grep -o "relay: reachable through .* at [0-9.]*:[0-9]*" | tail -n 1 | sed 's/.* at //') || true
        [[ -n $relayed ]] && break
        sleep 0.1
    done
    [[ -n $relayed ]] || { echo "  relay: the host did not allocate on the relay" >&2; tail -n 20 "$log" >&2; return 1; }
    start_connect relay --relay "$turn_url" --relay-user "$turn_user" \
        --relay-password-file "$work/turn.password" --relayed "$relayed" \
        ${RELAY_LANES:+--relay-lanes "$RELAY_LANES"}
}

# The backend's own copy of the relay password, as its [relay] section names it.
turn_url="turn:$relay_ip:$turn_port?transport=tcp"
backend_data=$rig_dir/data/VantorelleBackend
(umask 077 && cp "$work/turn.password" "$backend_data/relay.pass")
host_started_at=0 # the backend's console lines before the last start of the host
set_tunnel_target() {
    rig_stop_host
    rig_write_tunnel_ini "$tunnel_port" "$1" '*'
    printf '\n[relay]\nurl=%s\nuser=%s\npassword-file=relay.pass\n' "$turn_url" "$turn_user" \
        >> "$backend_data/tunnel.ini"
    host_started_at=$(wc -l < "$rig_dir/backend.log")
    rig_start_host "$account" "$password" "$code"
}

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start"
echo "delay ${delay_ms} ms each way on every link to the internet${bandwidth:+, $bandwidth bytes/s}"
echo "pgbench -S: scale $scale, $clients clients, $threads threads, ${duration} s; transfer $((bytes / 1048576)) MiB; $reps runs each"
declare -A pg_runs xfer_runs usable tx_total cpu_total short
for p in "${paths[@]}"; do
    pg_runs[$p]="" xfer_runs[$p]="" usable[$p]=1 tx_total[$p]=0 cpu_total[$p]=0 short[$p]=0
done
for i in $(seq "$reps"); do
    set_tunnel_target "$pg_port"
    for p in "${paths[@]}"; do
        ((usable[$p])) || continue
        if ! "path_$p"; then
            usable[$p]=0
            stop_path
            continue
        fi
        read -r t tx cpu <<<"$(tps 15432 "$p")"
        if [[ -z $t ]]; then
            echo "pgbench through $p gave no result" >&2
            tail -n 20 "$work/$p"*.connect.log "$rig_dir/backend.log" 2>/dev/null >&2
            exit 1
        fi
        pg_runs[$p]+=" $t"
        tx_total[$p]=$((tx_total[$p] + tx))
        cpu_total[$p]=$((cpu_total[$p] + cpu))
        stop_path
    done
    set_tunnel_target "$source_port"
    for p in "${paths[@]}"; do
        ((usable[$p])) || continue
        "path_$p"
        port=15432
        [[ $p == ssh ]] && port=15433
        rate=$(mibps "$port" 2> "$work/transfer.err") || true
        cat "$work/transfer.err" >&2
        [[ -s $work/transfer.err ]] && short[$p]=$((short[$p] + 1))
        [[ -n $rate ]] || { echo "the transfer through $p failed" >&2; exit 1; }
        xfer_runs[$p]+=" $rate"
        stop_path
    done
    printf '  run %d:' "$i"
    for p in "${paths[@]}"; do
        ((usable[$p])) && printf ' %s %s tps, %s MiB/s;' "$p" "${pg_runs[$p]##* }" "${xfer_runs[$p]##* }"
    done
    echo
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
declare -A tps_median mibps_median
tick_us=$((1000000 / $(getconf CLK_TCK)))
printf '%-8s %14s %14s %24s\n' "path" "tps (median)" "MiB/s (median)" "relay CPU/transaction"
for p in "${paths[@]}"; do
    tps_median[$p]=n/a mibps_median[$p]=n/a
    cpu=n/a
    if ((usable[$p])); then
        tps_median[$p]=$(tr ' ' '\n' <<<"${pg_runs[$p]}" | grep . | median)
        mibps_median[$p]=$(tr ' ' '\n' <<<"${xfer_runs[$p]}" | grep . | median)
        # Summed over all runs: a clock tick is 10 ms, a run's share of it far less.
        if [[ $p != direct ]] && ((tx_total[$p] > 0)); then
            cpu=$(awk -v t="${cpu_total[$p]}" -v us="$tick_us" -v n="${tx_total[$p]}" \
                'BEGIN { printf "%.1f us (%d ticks)", t * us / n, t }')
        fi
    fi
    printf '%-8s %14s %14s %24s\n' "$p" "${tps_median[$p]}" "${mibps_median[$p]}" "$cpu"
done
for p in "${paths[@]}"; do
    ((short[$p] == 0)) || echo "$p: ${short[$p]} of $reps transfers came short (MiB/s over what came)"
done
ratio() { # A B: A / B, or n/a
    awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'
}
if [[ ${usable[relay]:-0} == 1 ]]; then
    echo
    for other in ssh direct; do
        [[ ${usable[$other]:-0} == 1 ]] || continue
        goal=""
        [[ $other == ssh ]] && goal=" (goal: at least 1.0 on both)"
        printf 'relay/%s: pgbench %s, transfer %s%s\n' "$other" \
            "$(ratio "${tps_median[relay]}" "${tps_median[$other]}")" \
            "$(ratio "${mibps_median[relay]}" "${mibps_median[$other]}")" "$goal"
    done
    if [[ ${usable[ssh]:-0} == 1 ]] && ((tx_total[relay] > 0 && tx_total[ssh] > 0)); then
        printf "relay machine's CPU a transaction, coturn/sshd: %s\n" "$(awk -v a="${cpu_total[relay]}" \
            -v na="${tx_total[relay]}" -v b="${cpu_total[ssh]}" -v nb="${tx_total[ssh]}" \
            'BEGIN { if (b > 0) printf "%.2f", (a / na) / (b / nb); else print "n/a" }')"
    fi
fi
