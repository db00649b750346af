#!/usr/bin/env bash
# The encrypted tunnel against what its users have today, an SSH port forward, and against the
# direct path and plain relays, in one run:
#  - pgbench -S (select-only) transactions per second on a private PostgreSQL cluster, directly,
#    through one socat, through two chained socats, through `ssh -L` to a private OpenSSH server
#    on loopback (its default cipher, logged), and through the real backend's tunnel with
#    vantorelle-connect in front; same scale, clients and duration, several runs each, medians.
#  - a 1 GiB transfer from tunnel_pump's source to its discarding sink with no relay, through
#    socat (its default 8 KiB buffer and 256 KiB, one and two chained), through the SSH forward
#    and through the tunnel.
# Goals: the tunnel as fast as two plain relays, which is what its two processes are
# (vantorelle-connect and the backend; ssh and sshd are the SSH forward's two): pgbench >= 0.9 x
# two chained socats and >= 1.3 x the SSH forward, the relays' CPU per transaction at most two
# socats' together, and the transfer >= 0.9 x two chained socats with 256 KiB buffers.
#
# It builds its own Release tree (build-bench, or VANTORELLE_BENCH_BUILD_DIR) and installs socat,
# OpenSSH (client and server), PostgreSQL and curl with apt-get when missing (socat and OpenSSH
# only the benchmark needs).
#
#   bench/tunnel/run.sh
#   REPS=5 DURATION=10 CLIENTS=4 THREADS=2 SCALE=10 TRANSFER_REPS=3 bench/tunnel/run.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/support/tunnel_rig.sh"
build=${VANTORELLE_BENCH_BUILD_DIR:-$root/build-bench}
reps=${REPS:-5}
duration=${DURATION:-10}
clients=${CLIENTS:-4}
threads=${THREADS:-2}
scale=${SCALE:-10}
transfer_reps=${TRANSFER_REPS:-3}
bytes=${BYTES:-1073741824}
control_port=${VANTORELLE_BACKEND_PORT:-61703}
tunnel_port=${TUNNEL_PORT:-61704}
listen_port=${LISTEN_PORT:-61705}
relay_port=${RELAY_PORT:-61706}
relay2_port=${RELAY2_PORT:-61707}
relay3_port=${RELAY3_PORT:-61710}
ssh_port=${SSH_PORT:-61711}
ssh_pg_port=${SSH_PG_PORT:-61712}
ssh_sink_port=${SSH_SINK_PORT:-61713}
sink_port=${SINK_PORT:-61708}
pg_port=${PG_PORT:-61709}

missing=()
command -v socat >/dev/null || missing+=(socat)
command -v curl >/dev/null || missing+=(curl)
command -v ssh >/dev/null && command -v ssh-keygen >/dev/null || missing+=(openssh-client)
[[ -x /usr/sbin/sshd ]] || missing+=(openssh-server)
rig_find_postgres && [[ -x $rig_pg_bin/pgbench ]] || missing+=(postgresql-15 postgresql-client-15)
if [[ ${#missing[@]} -gt 0 ]]; then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    rig_find_postgres || { echo "PostgreSQL binaries are still missing" >&2; exit 1; }
fi
pgbench=$rig_pg_bin/pgbench

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" \
    --target VantorelleBackend vantorelle-connect tunnel_pump >/dev/null

rig_dir=$(mktemp -d /tmp/vantorelle-tunnel-bench.XXXXXX)
socat_pids=()
ssh_pids=()
cleanup() {
    local pid
    for pid in "${socat_pids[@]}" "${ssh_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rig_cleanup
}
trap cleanup EXIT

account=bench
password="bench password"
code=bench-pairing-code
rig_start_cluster "$pg_port" shared_buffers=256MB max_connections=200
# The same binary under another name: the app (and its tests, which may run meanwhile) ends
# every process of the user named VantorelleBackend.exe when it starts.
cp "$build/bin/VantorelleBackend.exe" "$rig_dir/VantorelleBackend-bench"
rig_start_backend "$rig_dir/VantorelleBackend-bench" "$control_port" "$tunnel_port" "$pg_port"
rig_start_host "$account" "$password" "$code"
rig_start_connect "$build/bin/vantorelle-connect" "$tunnel_port" "$account" bench "$code" \
    "$listen_port" "$rig_dir/connect.log"

# A private OpenSSH server on loopback with keys of its own, and one `ssh -L` that forwards a
# port to PostgreSQL and one to the transfer's sink; no -c: the default cipher is the point.
mkdir -p "$rig_dir/ssh"
[[ $(id -u) -eq 0 ]] && mkdir -p /run/sshd # its privilege separation folder
ssh-keygen -q -t ed25519 -N '' -f "$rig_dir/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$rig_dir/ssh/client_key"
cp "$rig_dir/ssh/client_key.pub" "$rig_dir/ssh/authorized_keys"
printf '%s\n' "Port $ssh_port" "ListenAddress 127.0.0.1" "HostKey $rig_dir/ssh/host_key" \
    "AuthorizedKeysFile $rig_dir/ssh/authorized_keys" "PidFile $rig_dir/ssh/sshd.pid" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" \
    "PermitRootLogin prohibit-password" "StrictModes no" "UsePAM no" "AllowTcpForwarding yes" \
    > "$rig_dir/ssh/sshd_config"
/usr/sbin/sshd -D -e -f "$rig_dir/ssh/sshd_config" > "$rig_dir/sshd.log" 2>&1 &
ssh_pids+=($!)
rig_wait_listening "$ssh_port"
ssh -N -v -i "$rig_dir/ssh/client_key" -p "$ssh_port" -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes \
    -L "127.0.0.1:$ssh_pg_port:127.0.0.1:$pg_port" -L "127.0.0.1:$ssh_sink_port:127.0.0.1:$sink_port" \
    "$(id -un)@127.0.0.1" > "$rig_dir/ssh.log" 2>&1 < /dev/null &
ssh_pids+=($!)
rig_wait_listening "$ssh_sink_port"
ssh_cipher=$(grep -m1 -o 'kex: client->server cipher: [^ ]*' "$rig_dir/ssh.log" | awk '{ print $4 }')

export PGUSER=rig PGDATABASE=postgres
unset PGHOST PGPORT PGPASSWORD PGSERVICE
"$pgbench" -h 127.0.0.1 -p "$pg_port" -i -q -s "$scale" > "$rig_dir/pgbench-init.log" 2>&1 \
    || { cat "$rig_dir/pgbench-init.log" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

tps() { # port
    local out
    out=$("$pgbench" -h 127.0.0.1 -p "$1" -n -S -c "$clients" -j "$threads" -T "$duration" 2>&1) \
        || { echo "$out" >&2; exit 1; }
    awk '/^number of transactions actually processed/ { n = $NF }
        /^tps = .*without initial connection time/ { print $3, n }' <<<"$out"
}
cpu_ticks() { # pid...: user + system time so far of these and their ended children, in ticks
    local pid total=0
    for pid in "$@"; do
        ((total += $(awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pid/stat"))) || true
    done
    echo "$total"
}

socat_relay() { # listen-port target-port [socat options]: serves one connection, then ends
    socat "${@:3}" "TCP-LISTEN:$1,bind=127.0.0.1,reuseaddr${fork:-}" "TCP:127.0.0.1:$2" &
    socat_pids+=($!)
    rig_wait_listening "$1"
}
stop_socats() {
    local pid
    for pid in "${socat_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    socat_pids=()
}

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start"
echo "ssh -L: $(ssh -V 2>&1 | cut -d, -f1), cipher ${ssh_cipher:-unknown}"
echo "pgbench -S: scale $scale, $clients clients, $threads threads, ${duration} s, $reps runs each (tps)"
# The same database through one socat and through two chained ones: what one and two plain
# relays cost, next to the tunnel's two.
fork=,fork socat_relay "$relay_port" "$pg_port"
fork=,fork socat_relay "$relay3_port" "$relay2_port"
fork=,fork socat_relay "$relay2_port" "$pg_port"
pg_paths=("direct" "socat" "socat, twice" "ssh -L" "tunnel")
declare -A pg_port_of=(["direct"]=$pg_port ["socat"]=$relay_port ["socat, twice"]=$relay3_port
    ["ssh -L"]=$ssh_pg_port ["tunnel"]=$listen_port)
# Whose processor time is the relays' on each path (socat's ended children count to their parent;
# the sshd that serves the session is the listening one's child).
declare -A relay_pids=(["direct"]="" ["socat"]="${socat_pids[0]}"
    ["socat, twice"]="${socat_pids[1]} ${socat_pids[2]}"
    ["ssh -L"]="${ssh_pids[1]} $(pgrep -P "${ssh_pids[0]}" | tr '\n' ' ')"
    ["tunnel"]="$rig_backend_pid $rig_connect_pid")
declare -A pg_runs relay_ticks transactions_of
for p in "${pg_paths[@]}"; do pg_runs[$p]="" relay_ticks[$p]=0 transactions_of[$p]=0; done
tps "$pg_port" > /dev/null # warms the cache and the plans
for i in $(seq "$reps"); do
    # Each run starts with another path, so a change in background load spreads over all.
    printf '  run %d:' "$i"
    for k in "${!pg_paths[@]}"; do
        p=${pg_paths[(k + i - 1) % ${#pg_paths[@]}]}
        # shellcheck disable=SC2086
        before=$(cpu_ticks ${relay_pids[$p]})
        read -r rate transactions < <(tps "${pg_port_of[$p]}")
        [[ -n $rate ]] || exit 1
        sleep 0.3 # socat reaps the children that served this run
        # shellcheck disable=SC2086
        ((relay_ticks[$p] += $(cpu_ticks ${relay_pids[$p]}) - before)) || true
        ((transactions_of[$p] += transactions)) || true
        pg_runs[$p]+=" $rate"
    done
    for p in "${pg_paths[@]}"; do printf ' %s %s;' "$p" "${pg_runs[$p]##* }"; done
    echo
done
stop_socats
declare -A pg_tps
for p in "${pg_paths[@]}"; do
    pg_tps[$p]=$(tr ' ' '\n' <<<"${pg_runs[$p]}" | grep . | median)
done

# The tunnel now forwards to the sink; the host reads tunnel.ini on every start.
rig_stop_host
rig_write_tunnel_ini "$tunnel_port" "$sink_port"
rig_start_host "$account" "$password" "$code"

mibps() { # port: MiB/s of one transfer from the pump's source through PORT to its sink
    local out
    out=$("$build/bin/tunnel_pump" --via "$1" --sink "$sink_port" --bytes "$bytes") || exit 1
    awk '{ printf "%.0f", $1 / 1048576 / $2 }' <<<"$out"
}

echo "transfer of $((bytes / 1048576)) MiB, $transfer_reps runs each (MiB/s)"
declare -A runs
paths=("no relay" "socat" "socat, twice" "socat -b 256 KiB" "socat -b 256 KiB, twice" "ssh -L"
    "tunnel")
for i in $(seq "$transfer_reps"); do
    runs["no relay"]+=" $(mibps "$sink_port")"
    socat_relay "$relay_port" "$sink_port"
    runs["socat"]+=" $(mibps "$relay_port")"
    socat_relay "$relay2_port" "$sink_port"
    socat_relay "$relay_port" "$relay2_port"
    runs["socat, twice"]+=" $(mibps "$relay_port")"
    socat_relay "$relay_port" "$sink_port" -b 262144
    runs["socat -b 256 KiB"]+=" $(mibps "$relay_port")"
    socat_relay "$relay2_port" "$sink_port" -b 262144
    socat_relay "$relay_port" "$relay2_port" -b 262144
    runs["socat -b 256 KiB, twice"]+=" $(mibps "$relay_port")"
    runs["ssh -L"]+=" $(mibps "$ssh_sink_port")"
    runs["tunnel"]+=" $(mibps "$listen_port")"
    stop_socats
    printf '  run %d:' "$i"
    for p in "${paths[@]}"; do printf ' %s %s;' "$p" "${runs[$p]##* }"; done
    echo
done
declare -A rate
for p in "${paths[@]}"; do
    rate[$p]=$(tr ' ' '\n' <<<"${runs[$p]}" | grep . | median)
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"

echo
printf '%-34s %12s %8s %8s %9s  %s\n' "pgbench -S (median)" "tps" "x direct" "x ssh" "x 2 socat" "goal"
for p in "${pg_paths[@]}"; do
    label=$p goal=
    [[ $p == tunnel ]] && label="tunnel + vantorelle-connect" goal=">= 0.9 x 2 socat, >= 1.3 x ssh"
    printf '%-34s %12.0f %8s %8s %9s  %s\n' "$label" "${pg_tps[$p]}" "$(ratio "${pg_tps[$p]}" "${pg_tps[direct]}")" \
        "$(ratio "${pg_tps[$p]}" "${pg_tps[ssh -L]}")" "$(ratio "${pg_tps[$p]}" "${pg_tps[socat, twice]}")" "$goal"
done
# Less dependent on how busy the machine is: the processor time the relays spend per transaction.
printf 'relays'"'"' CPU per transaction:'
for p in socat "socat, twice" "ssh -L" tunnel; do
    awk -v p="$p" -v t="${relay_ticks[$p]}" -v n="${transactions_of[$p]}" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf " %s %.1f us;", p, t / hz / n * 1e6 }'
done
echo
echo
printf '%-34s %12s %8s %8s %8s %12s  %s\n' "$((bytes / 1048576)) MiB transfer (median)" "MiB/s" "x socat" \
    "x direct" "x ssh" "x 2 socat-b" "goal"
for p in "${paths[@]}"; do
    label=$p goal=
    [[ $p == tunnel ]] && label="tunnel + vantorelle-connect" goal=">= 0.9 x 2 socat -b 256 KiB"
    printf '%-34s %12.0f %8s %8s %8s %12s  %s\n' "$label" "${rate[$p]}" "$(ratio "${rate[$p]}" "${rate[socat]}")" \
        "$(ratio "${rate[$p]}" "${rate[no relay]}")" "$(ratio "${rate[$p]}" "${rate[ssh -L]}")" \
        "$(ratio "${rate[$p]}" "${rate[socat -b 256 KiB, twice]}")" "$goal"
done
