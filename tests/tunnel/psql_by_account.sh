#!/usr/bin/env bash
# Clients find the host by its account alone: coturn and mosquitto on the relay machine (set up
# as README's operator recipe says), the real backend and cluster behind the home router keeping
# its record on the broker, and vantorelle-connect with --peer and --rendezvous racing the
# record's paths. Behind a CGNAT the outside client (fully-random NAT) goes via the relay; a
# machine on the host's LAN goes direct and never asks the relay for an allocation; with the
# home router's port forward and no CGNAT (--forward) the outside client goes direct as well. A
# wrong pairing code through the rendezvous is refused, and /host/stop withdraws the record.
# Arguments go to nat_setup. Needs root (namespaces); exits 77 (skipped) without it or without
# coturn, mosquitto, nft or PostgreSQL.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"
source "$here/../support/nat_rig.sh"

bin=${VANTORELLE_BIN_DIR:?VANTORELLE_BIN_DIR is not set}
probe=${RENDEZVOUS_PROBE:?RENDEZVOUS_PROBE is not set}
skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v nft >/dev/null || skip "nft is not installed (package nftables, in scripts/packages.txt)"
command -v turnserver >/dev/null || skip "turnserver is not installed (package coturn, in scripts/packages.txt)"
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[[ -x $mosquitto ]] && command -v mosquitto_passwd >/dev/null \
    || skip "mosquitto is not installed (packages mosquitto, mosquitto-clients)"
rig_find_postgres || skip "PostgreSQL binaries not found; install postgresql-15 and postgresql-client-15"

account=alice
password="correct horse battery"
code=pair-4402-kv
host_relay_password=home-relay-pass-53
client_relay_password=laptop-relay-pass-19
desk_relay_password=desk-relay-pass-66
broker_password="broker pass $RANDOM$RANDOM"

rig_dir=$(mktemp -d /tmp/vantorelle-account.XXXXXX)
nat_dir=$rig_dir
cleanup() {
    # rig_cleanup removes the folder the NAT rig's logs are in: the daemons go first.
    nat_stop turn
    nat_stop broker
    rig_cleanup
    nat_cleanup
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$rig_dir"/backend.log "$rig_dir"/*.connect.log "$rig_dir"/turn.log "$rig_dir"/broker.log; do
        [[ -f $log ]] && { echo "--- $log" >&2; tail -n 60 "$log" >&2; }
    done
    exit 1
}

forward=0
for arg in "$@"; do [[ $arg == --forward ]] && forward=1; done
nat_setup --lan2 "$@" || fail "the NAT rig could not be built"
relay_ip=$nat_relay_ip
relay_url="turn:$relay_ip:3478?transport=tcp"
broker=mqtt://$relay_ip:1883
rig_host_ns=${nat_ns[host]}
rig_client_ns=${nat_ns[client]}

# The relay: TCP allocations for long-term users, no private peers.
nat_coturn_conf "$rig_dir/turnserver.conf" "$rig_dir" listening-port=3478 realm=relay.test \
    "user=home:$host_relay_password" "user=laptop:$client_relay_password" \
    "user=desk:$desk_relay_password" no-tls log-file=stdout verbose
nat_start turn relay turnserver -c "$rig_dir/turnserver.conf"
nat_wait_listening relay 3478 || fail "coturn did not start"

# The broker: hosts log in and write their records, clients read without a login.
(umask 077 && printf 'home:%s\n' "$broker_password" > "$rig_dir/passwords")
mosquitto_passwd -U "$rig_dir/passwords" || fail "mosquitto_passwd failed"
printf '%s\n' 'topic read vantorelle/v1/host/#' 'user home' 'topic readwrite vantorelle/v1/host/#' \
    > "$rig_dir/acl"
printf '%s\n' "per_listener_settings false" "persistence false" "user root" "log_dest stderr" \
    "log_type error" "log_type warning" "log_type notice" "log_type information" \
    "listener 1883 $relay_ip" "allow_anonymous true" "password_file $rig_dir/passwords" \
    "acl_file $rig_dir/acl" > "$rig_dir/mosquitto.conf"

pg_port=5432
tunnel_port=60704
rig_start_cluster "$pg_port" || fail "the cluster did not start"
rig_start_backend "$bin/VantorelleBackend.exe" 60703 "$tunnel_port" "$pg_port" '*' \
    || fail "the backend did not start"
data=$rig_dir/data/VantorelleBackend
printf '\n[relay]\nurl=%s\nuser=home\npassword-file=relay.pass\n' "$relay_url" >> "$data/tunnel.ini"
printf '\n[rendezvous]\nurl=%s\nuser=home\npassword-file=broker.pass\n' "$broker" >> "$data/tunnel.ini"
(umask 077 && printf '%s\n' "$host_relay_password" > "$data/relay.pass" \
    && printf '%s\n' "$broker_password" > "$data/broker.pass" \
    && printf '%s\n' "$client_relay_password" > "$rig_dir/laptop.pass" \
    && printf '%s\n' "$desk_relay_password" > "$rig_dir/desk.pass")

# The broker is not up yet: the host starts all the same, says so once and tries again.
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
rig_wait_line "$rig_dir/backend.log" "rendezvous: $broker is not usable: .*; trying again" \
    "$rig_backend_pid" "no console line for a broker that cannot be reached" || fail "see above"
status=$(rig_control GET /host/status)
[[ $status == *'"rendezvous":{"published":false,"problem":"'?* ]] \
    || fail "the host's status does not say why its record is not published: $status"
nat_start broker relay "$mosquitto" -c "$rig_dir/mosquitto.conf"
nat_wait_listening relay 1883 || fail "mosquitto did not start"
rig_wait_line "$rig_dir/backend.log" "relay: reachable through" "$rig_backend_pid" \
    "the host did not allocate on the relay" || fail "see above"
rig_wait_line "$rig_dir/backend.log" "rendezvous: published on $broker" "$rig_backend_pid" \
    "the host did not publish its record once the broker was up" || fail "see above"
relayed=$(grep -o "relay: reachable through .* at [0-9.]*:[0-9]*" "$rig_dir/backend.log" | sed 's/.* at //')
status=$(rig_control GET /host/status)
[[ $status == *'"rendezvous":{"published":true,"problem":""}'* ]] \
    || fail "the host's status does not say its record is published: $status"

# The record follows the allocation and, once the relay has said it, the home's public address.
public=$(nat_host_public_ip)
record=
for _ in $(seq 100); do
    record=$(nat_in client "$probe" lookup --broker "$broker" --account "$account") || true
    [[ $record == *"\"relayed\":\"$relayed\""* && $record == *"\"$public:$tunnel_port\""* ]] && break
    sleep 0.1
done
[[ $record == *"\"relayed\":\"$relayed\""* ]] || fail "the record does not give the relayed address: $record"
[[ $record == *"\"$nat_host_ip:$tunnel_port\""* ]] || fail "the record does not give the host's LAN address: $record"
[[ $record == *"\"$public:$tunnel_port\""* ]] || fail "the record does not give the home's public address: $record"

export PGUSER=rig PGDATABASE=postgres PGCONNECT_TIMEOUT=20
unset PGHOST PGPORT PGPASSWORD PGSERVICE PGSSLMODE
query() { # machine port sql
    nat_in "$1" "$rig_pg_bin/psql" -X -w -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$2" -c "$3"
}
# by_account MACHINE CLIENT_ID CODE LISTEN_PORT RELAY_USER [OPTION...]: vantorelle-connect
# there by account alone; its pid in rig_connect_pid.
by_account() {
    local machine=$1 id=$2 pairing=$3 port=$4 user=$5 log=$rig_dir/$2.connect.log
    shift 5
    nat_in "$machine" env VANTORELLE_PAIRING_CODE="$pairing" "$bin/vantorelle-connect" \
        --peer "$account" --client-id "$id" --listen "127.0.0.1:$port" --rendezvous "$broker" \
        --relay "$relay_url" --relay-user "$user" --relay-password-file "$rig_dir/$user.pass" \
        "$@" > "$log" 2>&1 < /dev/null &
    rig_connect_pid=$!
    rig_connect_pids+=("$rig_connect_pid")
    rig_wait_line "$log" "listening on 127.0.0.1:$port" "$rig_connect_pid" \
        "vantorelle-connect did not start listening"
}

# The outside client: through the relay behind a CGNAT, straight in through the port forward.
by_account client laptop "$code" 15432 laptop || fail "vantorelle-connect by account did not start"
got=$(query client 15432 "select 'by ' || 'account', count(*) from generate_series(1, 500)") \
    || fail "psql by account failed"
[[ $got == "by account|500" ]] || fail "psql by account returned '$got'"
if ((forward)); then
    grep -q "tunnel direct to $public:$tunnel_port" "$rig_dir/laptop.connect.log" \
        || fail "the outside client did not go direct through the port forward"
else
    grep -q "tunnel via relay $relay_url to $relayed" "$rig_dir/laptop.connect.log" \
        || fail "the outside client did not say it went via the relay"
fi
[[ $(grep -c "tunnel direct to\|tunnel via relay" "$rig_dir/laptop.connect.log") -eq 1 ]] \
    || fail "one tunnel was said to take more than one path"

# The host's LAN: direct, and the relay never hears from this client.
by_account lan2 desk "$code" 15440 desk || fail "vantorelle-connect on the LAN did not start"
got=$(query lan2 15440 "select 'direct' || 'ly'") || fail "psql from the LAN by account failed"
[[ $got == directly ]] || fail "psql from the LAN returned '$got'"
grep -q "tunnel direct to $nat_host_ip:$tunnel_port" "$rig_dir/desk.connect.log" \
    || fail "the LAN client did not go direct"
! grep -q "<desk>" "$rig_dir/turn.log" || fail "the LAN client asked the relay for an allocation"

# A config file gives the same settings; an option given wins over it.
cat > "$rig_dir/client.ini" <<INI
[client]
peer=$account
client-id=from-file
listen=127.0.0.1:15499
rendezvous=$broker
relay=$relay_url
relay-user=laptop
relay-password-file=laptop.pass
INI
nat_in client env VANTORELLE_PAIRING_CODE="$code" "$bin/vantorelle-connect" --config "$rig_dir/client.ini" \
    --listen 127.0.0.1:15436 > "$rig_dir/filed.connect.log" 2>&1 < /dev/null &
rig_connect_pids+=($!)
rig_wait_line "$rig_dir/filed.connect.log" "listening on 127.0.0.1:15436" "$!" \
    "vantorelle-connect with --config did not start" || fail "see above"
got=$(query client 15436 "select 'fil' || 'ed'") || fail "psql with --config failed"
[[ $got == filed ]] || fail "psql with --config returned '$got'"

# A wrong pairing code through the rendezvous: refused, exit 3.
by_account client mallory wrong-code-31 15434 laptop || fail "vantorelle-connect did not start"
mallory=$rig_connect_pid
if got=$(query client 15434 "select 'should not pass'" 2>&1); then
    fail "psql with a wrong pairing code got an answer: $got"
fi
rc=0
wait "$mallory" || rc=$?
[[ $rc -eq 3 ]] || fail "vantorelle-connect with a wrong pairing code exited with $rc, not 3"
grep -qF "it answered the proof with a refusal (4010)" "$rig_dir/mallory.connect.log" \
    || fail "vantorelle-connect did not say why it was refused"

# Stopping the host takes the record back.
rig_stop_host
rc=0
for _ in $(seq 100); do
    rc=0
    nat_in client "$probe" lookup --broker "$broker" --account "$account" > /dev/null || rc=$?
    [[ $rc -eq 3 ]] && break
    sleep 0.1
done
[[ $rc -eq 3 ]] || fail "after /host/stop a lookup still found the record ($rc)"

for secret in "$code" "$broker_password" "$host_relay_password"; do
    ! grep -qF -- "$secret" "$rig_dir/backend.log" "$rig_dir"/*.connect.log \
        || fail "a secret was logged"
done
echo "PASS: psql by account across the NAT rig ($*)"
