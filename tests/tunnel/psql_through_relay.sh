#!/usr/bin/env bash
# psql reaches PostgreSQL on a host behind NAT through a real TURN relay (coturn, TCP
# allocations): the host (real backend and cluster) behind its home router, the client behind a
# router of its own, both only ever talking to the relay. tcpdump at the relay records everything
# meanwhile: the pairing code, the passwords and the query text must not be in it. A wrong
# pairing code through the relay is refused; wrong relay credentials give the backend a clear
# console line while a LAN client still gets in directly, as does a relay that is down when the
# host starts, which the host joins once it is up; a restarted relay is joined again and
# new tunnels work; a client that the host permits reaches the relayed address as a plain TCP
# peer; a service that ends first gets all it sent to a slow client; a stopped host gives its
# allocation back. With --tls, host and client reach the relay
# over TLS (turns:, a CA of the test's own); with --short-lifetimes the relay grants allocations
# and permissions of 20 s, and a session of 45 s and a tunnel after it still work; with --quota
# the relay lets each user hold 3 allocations, fewer than a tunnel's lanes, and the tunnel goes
# on over its first connection (and the run ends there); other arguments go to nat_setup
# (--cgnat, --fully-random).
# Needs root (namespaces); exits 77 (skipped) without it or without coturn, nft, tcpdump or
# PostgreSQL.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"
source "$here/../support/nat_rig.sh"

bin=${VANTORELLE_BIN_DIR:?VANTORELLE_BIN_DIR is not set}
skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v nft >/dev/null || skip "nft is not installed (package nftables, in scripts/packages.txt)"
command -v turnserver >/dev/null || skip "turnserver is not installed (package coturn, in scripts/packages.txt)"
command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/packages.txt has it)"
rig_find_postgres || skip "PostgreSQL binaries not found; install postgresql-15 and postgresql-client-15"

account=alice
password="correct horse battery"
code=pair-7731-zq
query_marker=relay-query-marker-3k8
host_relay_password=home-relay-pass-81
client_relay_password=laptop-relay-pass-27

rig_dir=$(mktemp -d /tmp/vantorelle-relay.XXXXXX)
nat_dir=$rig_dir
capture_pid=
cleanup() {
    [[ -n $capture_pid ]] && { kill "$capture_pid" 2>/dev/null || true; wait "$capture_pid" 2>/dev/null || true; }
    # rig_cleanup removes the folder the NAT rig's logs are in: the daemons go first.
    nat_stop turn
    rig_cleanup
    nat_cleanup
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$rig_dir"/backend.log "$rig_dir"/*.connect.log "$rig_dir"/turn.log; do
        [[ -f $log ]] && { echo "--- $log" >&2; tail -n 80 "$log" >&2; }
    done
    exit 1
}

tls=0
short_lifetimes=0
quota=0
rig_args=()
for arg in "$@"; do
    case $arg in
    --tls) tls=1 ;;
    --short-lifetimes) short_lifetimes=1 ;;
    --quota) quota=1 ;;
    *) rig_args+=("$arg") ;;
    esac
done
((tls)) && ! command -v openssl >/dev/null && skip "openssl is not installed"
nat_setup --lan2 "${rig_args[@]}" || fail "the NAT rig could not be built"
relay_ip=$nat_relay_ip
relay_url="turn:$relay_ip:3478?transport=tcp"
relay_port=3478
relay_ca_args=()
if ((tls)); then
    relay_url="turns:$relay_ip:5349?transport=tcp"
    relay_port=5349
    relay_ca_args=(--relay-ca-file "$rig_dir/ca.pem")
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Relay test CA" \
        -keyout "$rig_dir/ca.key" -out "$rig_dir/ca.pem" > "$rig_dir/openssl.log" 2>&1 \
        || fail "no test CA"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$relay_ip" -keyout "$rig_dir/relay.key" \
        -out "$rig_dir/relay.csr" >> "$rig_dir/openssl.log" 2>&1 || fail "no relay key"
    printf 'subjectAltName=IP:%s\n' "$relay_ip" > "$rig_dir/relay.ext"
    openssl x509 -req -in "$rig_dir/relay.csr" -CA "$rig_dir/ca.pem" -CAkey "$rig_dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$rig_dir/relay.ext" -out "$rig_dir/relay.pem" \
        >> "$rig_dir/openssl.log" 2>&1 || fail "no relay certificate"
fi
rig_host_ns=${nat_ns[host]}
rig_client_ns=${nat_ns[client]}

# The relay as an operator hardens it: no private peers, only TCP, long-term credentials. Its
# own address is allowed, as a client's relayed connections come from there.
nat_coturn_conf "$rig_dir/turnserver.conf" "$rig_dir" listening-port=3478 realm=relay.test \
    "user=home:$host_relay_password" "user=laptop:$client_relay_password" \
    "allowed-peer-ip=$nat_client_public_ip" log-file=stdout verbose
if ((tls)); then
    printf 'tls-listening-port=5349\ncert=%s\npkey=%s\n' "$rig_dir/relay.pem" "$rig_dir/relay.key" \
        >> "$rig_dir/turnserver.conf"
else
    echo no-tls >> "$rig_dir/turnserver.conf"
fi
((short_lifetimes)) && printf 'max-allocate-lifetime=20\npermission-lifetime=20\n' >> "$rig_dir/turnserver.conf"
((quota)) && echo user-quota=3 >> "$rig_dir/turnserver.conf"
start_relay() {
    nat_start turn relay turnserver -c "$rig_dir/turnserver.conf"
    nat_wait_listening relay "$relay_port" || fail "coturn did not start"
}
start_relay

pg_port=5432
tunnel_port=60704
rig_start_cluster "$pg_port" || fail "the cluster did not start"
rig_start_backend "$bin/VantorelleBackend.exe" 60703 "$tunnel_port" "$pg_port" '*' \
    || fail "the backend did not start"
ini=$rig_dir/data/VantorelleBackend/tunnel.ini
printf '\n[relay]\nurl=%s\nuser=home\npassword-file=relay.pass\n' "$relay_url" >> "$ini"
((tls)) && printf 'ca-file=%s\n' "$rig_dir/ca.pem" >> "$ini"
pass_file=$rig_dir/data/VantorelleBackend/relay.pass
client_pass_file=$rig_dir/laptop.pass
(umask 077 && printf '%s\n' "$client_relay_password" > "$client_pass_file")

# Everything the relay sees from here on, on every interface of its machine.
ip netns exec "${nat_ns[relay]}" tcpdump -i any -U -s 0 -w "$rig_dir/relay.pcap" > "$rig_dir/tcpdump.log" 2>&1 &
capture_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$rig_dir/tcpdump.log" && break; sleep 0.1; done
grep -q "listening on" "$rig_dir/tcpdump.log" || fail "tcpdump did not start"

export PGUSER=rig PGDATABASE=postgres PGCONNECT_TIMEOUT=20
unset PGHOST PGPORT PGPASSWORD PGSERVICE PGSSLMODE
query() { # machine port sql
    nat_in "$1" "$rig_pg_bin/psql" -X -w -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$2" -c "$3"
}
# connect_via_relay CLIENT_ID CODE LISTEN_PORT RELAYED: vantorelle-connect on the client's
# machine through the relay; its pid in rig_connect_pid.
connect_via_relay() {
    local log=$rig_dir/$1.connect.log
    ip netns exec "${nat_ns[client]}" env VANTORELLE_PAIRING_CODE="$2" "$bin/vantorelle-connect" --peer "$account" \
        --client-id "$1" --listen "127.0.0.1:$3" --relay "$relay_url" "${relay_ca_args[@]}" \
        --relay-user laptop --relay-password-file "$client_pass_file" --relayed "$4" \
        > "$log" 2>&1 < /dev/null &
    rig_connect_pid=$!
    rig_connect_pids+=("$rig_connect_pid")
    rig_wait_line "$log" "listening on 127.0.0.1:$3" "$rig_connect_pid" \
        "vantorelle-connect did not start listening"
}
relayed_skip=0
relayed_address() { # the nth relayed address the backend announced, after the first relayed_skip
    grep -o "relay: reachable through .* at [0-9.]*:[0-9]*" "$rig_dir/backend.log" \
        | sed -n "$(($1 + relayed_skip))p" | sed 's/.* at //'
}
on_the_lan() { # CLIENT_ID LISTEN_PORT: vantorelle-connect on the host's LAN, straight to the host
    rig_client_ns=${nat_ns[lan2]}
    rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" "$1" "$code" "$2" \
        "$rig_dir/$1.connect.log" "$nat_host_ip" || fail "vantorelle-connect on the LAN did not start"
    rig_client_ns=${nat_ns[client]}
}
await_relayed() { # N: waits up to 30 s for the nth relayed address, into $relayed
    for _ in $(seq 300); do
        relayed=$(relayed_address "$1")
        [[ -n $relayed ]] && return 0
        sleep 0.1
    done
    return 1
}

# The relay down when the host starts: the host starts all the same and says why in one line, a
# machine on its LAN gets in directly, and once the relay is up the host joins it within 30 s.
(umask 077 && printf '%s\n' "$host_relay_password" > "$pass_file")
nat_stop turn
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
rig_wait_line "$rig_dir/backend.log" "relay: $relay_url is not usable: .*; trying again" \
    "$rig_backend_pid" "no console line for a relay that is down" || fail "see above"
on_the_lan desk0 15443
got=$(query lan2 15443 "select 'relay' || 'less'") || fail "psql from the LAN failed while the relay was down"
[[ $got == relayless ]] || fail "psql from the LAN returned '$got' while the relay was down"
start_relay
await_relayed 1 || fail "the host did not join the relay within 30 s of its coming up"
rig_stop_host
relayed_skip=1 # the address of that run is no longer the host's

# Wrong relay credentials: the host starts all the same and says why in one line; a machine on
# its LAN still gets in directly.
(umask 077 && printf 'not-the-password\n' > "$pass_file")
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
rig_wait_line "$rig_dir/backend.log" "relay: $relay_url is not usable: the relay refused the allocation: 401" \
    "$rig_backend_pid" "no console line for wrong relay credentials" || fail "see above"
status=$(rig_control GET /host/status)
[[ $status == *'"relay":{"reachable":false,"relayedAddress":"","problem":"the relay refused the allocation: 401'* ]] \
    || fail "the host's status does not say why the relay is not usable: $status"
on_the_lan desk 15440
got=$(query lan2 15440 "select 'direct' || 'ly'") || fail "psql from the LAN failed"
[[ $got == directly ]] || fail "psql from the LAN returned '$got'"
grep -q "tunnel direct to $nat_host_ip:$tunnel_port" "$rig_dir/desk.connect.log" \
    || fail "vantorelle-connect did not say it went direct"
rig_stop_host

# A secret file others can read is refused before it is used.
chmod 644 "$pass_file"
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
rig_wait_line "$rig_dir/backend.log" "relay.pass: other users may read or change it" "$rig_backend_pid" \
    "no console line for a readable password file" || fail "see above"
rig_stop_host

# The right credentials: the host's relayed address on the console.
(umask 077 && printf '%s\n' "$host_relay_password" > "$pass_file")
chmod 600 "$pass_file"
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
await_relayed 1 || fail "the host did not allocate on the relay"
[[ $relayed == "$relay_ip":* ]] || fail "the relayed address '$relayed' is not the relay's"
status=$(rig_control GET /host/status)
[[ $status == *'"relay":{"reachable":true,"relayedAddress":"'"$relayed"'","problem":""}'* ]] \
    || fail "the host's status does not give the relayed address: $status"

connect_via_relay laptop "$code" 15432 "$relayed" || fail "vantorelle-connect via the relay did not start"
got=$(query client 15432 "select '$query_marker' || 'A', current_setting('port')") \
    || fail "psql through the relay failed"
[[ $got == "${query_marker}A|$pg_port" ]] || fail "psql through the relay returned '$got'"
if ((quota)); then
    # The relay refuses the lanes past its quota: the client says so once, gives the others
    # back, and the tunnel carries on over its first connection, as does the next one.
    rig_wait_line "$rig_dir/laptop.connect.log" \
        "a tunnel's lane [0-9]* cannot reach the host through the relay: .*; the tunnel goes on with one" \
        "$rig_connect_pid" "vantorelle-connect did not say that it kept one lane" || fail "see above"
    big="select i, md5(i::text) from generate_series(1, 20000) i"
    through=$(query client 15432 "$big" | sha256sum) || fail "the large reply over one lane failed"
    direct=$(nat_in host "$rig_pg_bin/psql" -X -w -q -A -t -h 127.0.0.1 -p "$pg_port" -c "$big" \
        | sha256sum) || fail "the large reply, read on the host, failed"
    [[ $through == "$direct" ]] || fail "the large reply differs over one lane"
    ! grep -q "runs over [0-9]* connections" "$rig_dir/backend.log" \
        || fail "the host spread a tunnel over lanes the relay refused"
    echo "PASS: a relay's quota leaves each tunnel on its first connection"
    exit 0
fi
if ((short_lifetimes)); then
    # Allocations and permissions of 20 s: a session of 45 s keeps the connections of both
    # allocations (host's and client's), and the next tunnel still gets the host's permission.
    got=$(query client 15432 "select pg_sleep(45), 'long'") || fail "a 45 s session through the relay failed"
    [[ $got == "|long" ]] || fail "a 45 s session through the relay returned '$got'"
    got=$(query client 15432 "select 'after' || 'wards'") || fail "a tunnel after 45 s through the relay failed"
    [[ $got == afterwards ]] || fail "a tunnel after 45 s through the relay returned '$got'"
fi
big="select i, md5(i::text) || '$query_marker' from generate_series(1, 20000) i"
# Several tunnels through the relay at once, and one right after another: each has a
# connection of its own to the host's relayed address.
pids=()
for i in 1 2 3 4; do
    query client 15432 "select pg_sleep(1), $i" > "$rig_dir/concurrent-$i.out" 2>&1 &
    pids+=("$!")
done
for i in 1 2 3 4; do
    wait "${pids[$((i - 1))]}" || fail "session $i of four at once through the relay failed: $(cat "$rig_dir/concurrent-$i.out")"
    [[ $(cat "$rig_dir/concurrent-$i.out") == "|$i" ]] || fail "session $i of four at once got $(cat "$rig_dir/concurrent-$i.out")"
done
for i in $(seq 10); do
    got=$(query client 15432 "select $i") || fail "session $i of ten in a row through the relay failed"
    [[ $got == "$i" ]] || fail "session $i of ten in a row got '$got'"
done
through=$(query client 15432 "$big" | sha256sum) || fail "the large reply through the relay failed"
direct=$(nat_in host "$rig_pg_bin/psql" -X -w -q -A -t -h 127.0.0.1 -p "$pg_port" -c "$big" \
    | sha256sum) || fail "the large reply, read on the host, failed"
[[ $through == "$direct" ]] || fail "the large reply differs through the relay"
grep -q "tunnel via relay $relay_url to $relayed" "$rig_dir/laptop.connect.log" \
    || fail "vantorelle-connect did not say it went through the relay"
grep -Eq "tunnel: (refused|closed) a (connection|tunnel) from .*\(through the relay\)" \
    "$rig_dir/backend.log" && fail "the backend refused a relayed tunnel"

# A wrong pairing code through the relay: refused, vantorelle-connect exits with 3.
connect_via_relay mallory wrong-code-77 15434 "$relayed" || fail "vantorelle-connect did not start"
mallory=$rig_connect_pid
if got=$(query client 15434 "select 'should not pass'" 2>&1); then
    fail "psql with a wrong pairing code got an answer: $got"
fi
rc=0
wait "$mallory" || rc=$?
[[ $rc -eq 3 ]] || fail "vantorelle-connect with a wrong pairing code exited with $rc, not 3"
grep -qF "it answered the proof with a refusal (4010)" "$rig_dir/mallory.connect.log" \
    || fail "vantorelle-connect did not say why it was refused"
grep -q "tunnel: refused a connection from $relay_ip:[0-9]* (through the relay): Wrong account or pairing code" \
    "$rig_dir/backend.log" || fail "the backend did not name the relayed peer it refused"

# The relay restarts: the host joins it again with a new allocation, and new tunnels get in.
nat_stop turn
start_relay
rig_wait_line "$rig_dir/backend.log" "relay: $relay_url is not usable: .*closed the connection" \
    "$rig_backend_pid" "the backend did not notice the relay went" || fail "see above"
await_relayed 2 || fail "the host did not join the restarted relay within 30 s"
connect_via_relay laptop2 "$code" 15436 "$relayed" || fail "vantorelle-connect did not start"
got=$(query client 15436 "select '$query_marker' || 'C'") || fail "psql after the relay restarted failed"
[[ $got == "${query_marker}C" ]] || fail "psql after the relay restarted returned '$got'"

# A plain TCP peer at the relayed address gets in once the host permits its public address,
# which it learns from the relay, and not before.
public=$(nat_in client "$bin/vantorelle-connect" --relay "$relay_url" "${relay_ca_args[@]}" \
    --public-address) || fail "vantorelle-connect --public-address failed"
[[ $public == "$nat_client_public_ip" ]] || fail "the public address is '$public', not $nat_client_public_ip"
rig_client_ns=${nat_ns[client]}
rig_start_connect "$bin/vantorelle-connect" "${relayed##*:}" "$account" plain "$code" 15438 \
    "$rig_dir/plain.connect.log" "${relayed%:*}" || fail "vantorelle-connect to the relayed address did not start"
if got=$(query client 15438 "select 'no permission'" 2>&1); then
    fail "a peer the host did not permit got an answer: $got"
fi
rig_stop_host
printf 'permit=%s\n' "$public" >> "$ini"
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
await_relayed 3 || fail "the host did not allocate again"
rig_start_connect "$bin/vantorelle-connect" "${relayed##*:}" "$account" plain2 "$code" 15439 \
    "$rig_dir/plain2.connect.log" "${relayed%:*}" || fail "vantorelle-connect to the relayed address did not start"
got=$(query client 15439 "select '$query_marker' || 'D'") || fail "psql as a permitted plain peer failed"
[[ $got == "${query_marker}D" ]] || fail "psql as a permitted plain peer returned '$got'"
grep -q "tunnel direct to $relayed" "$rig_dir/plain2.connect.log" || fail "the plain peer did not go direct"

# A service that sends much and closes first, to a client that reads slowly: all of it comes.
# coturn drops what it still holds for one side when the other's connection closes, so the
# host's end goes as a record and its connection closes only once the client has it.
head -c $((24 << 20)) /dev/urandom > "$rig_dir/source.bin"
nat_start source host socat -U "TCP-LISTEN:5440,bind=127.0.0.1,reuseaddr,fork" "OPEN:$rig_dir/source.bin"
nat_wait_listening host 5440 || fail "the source did not start"
rig_stop_host
rig_write_tunnel_ini "$tunnel_port" 5440 '*'
printf '\n[relay]\nurl=%s\nuser=home\npassword-file=relay.pass\n' "$relay_url" >> "$ini"
((tls)) && printf 'ca-file=%s\n' "$rig_dir/ca.pem" >> "$ini"
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
await_relayed 4 || fail "the host did not allocate again"
connect_via_relay reader "$code" 15441 "$relayed" || fail "vantorelle-connect via the relay did not start"
nat_in crouter tc qdisc add dev p-client root tbf rate 40mbit burst 64kb latency 500ms \
    || fail "no rate limit towards the client"
nat_in client socat -u TCP:127.0.0.1:15441 "CREATE:$rig_dir/received.bin" || fail "the transfer failed"
nat_in crouter tc qdisc del dev p-client root
cmp -s "$rig_dir/source.bin" "$rig_dir/received.bin" \
    || fail "the transfer through the relay brought $(stat -c %s "$rig_dir/received.bin") of $((24 << 20)) bytes, or others"
# It went over lanes: each one more allocation of the client's, connected to the host.
grep -q "tunnel: the tunnel from .* runs over 12 connections" "$rig_dir/backend.log" \
    || fail "the relayed tunnel did not run over its lanes"

# Stopping the host gives the allocation back.
rig_stop_host
rig_wait_line "$rig_dir/turn.log" "username=<home>, lifetime=0" "${nat_pids[turn]}" \
    "the host did not release its allocation when it stopped" || fail "see above"

kill -INT "$capture_pid"
wait "$capture_pid" 2>/dev/null || true
capture_pid=
size=$(stat -c %s "$rig_dir/relay.pcap")
# The handshake's first line is in the clear: proof that the capture holds the tunnel's bytes.
grep -aqF "vantorelle-tunnel-srp6a-1" "$rig_dir/relay.pcap" || fail "the capture has no tunnel handshake"
for secret in "$code" "$password" "$query_marker" "select '" "generate_series" "wrong-code-77" \
    "$host_relay_password" "$client_relay_password"; do
    ! grep -aqF -- "$secret" "$rig_dir/relay.pcap" || fail "the capture contains \"$secret\""
done
for secret in "$code" "$host_relay_password"; do
    ! grep -qF -- "$secret" "$rig_dir/backend.log" || fail "the backend logged a secret"
done
echo "PASS: psql through a TURN relay between two NATs ($*); the relay's capture ($size bytes) holds no secret"
