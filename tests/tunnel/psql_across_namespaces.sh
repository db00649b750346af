#!/usr/bin/env bash
# psql on one machine reaches PostgreSQL on another through the encrypted tunnel: two network
# namespaces joined by a veth pair stand for the two machines. The host's side has the cluster
# and the backend (tunnel on every interface, the default), the client's side vantorelle-connect
# and psql, reaching the host by address and by name. tcpdump records the veth link meanwhile:
# the pairing code, the account's password and the query text must not be in it. A wrong code is
# refused, and a --listen other machines can reach needs --allow-remote-listen.
# Needs root (namespaces); exits 77 (skipped) without it or without PostgreSQL/tcpdump.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"

bin=${VANTORELLE_BIN_DIR:?VANTORELLE_BIN_DIR is not set}
skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces and a veth pair"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/packages.txt has it)"
rig_find_postgres || skip "PostgreSQL binaries not found; install postgresql-15 and postgresql-client-15"

account=alice
password="correct horse battery"
code=pair-7731-zq
query_marker=tunnel-query-marker-5x9

rig_dir=$(mktemp -d /tmp/vantorelle-ns.XXXXXX)
tag=$$
host_ns=vt-host-$tag
client_ns=vt-client-$tag
capture_pid=
cleanup() {
    [[ -n $capture_pid ]] && { kill "$capture_pid" 2>/dev/null || true; wait "$capture_pid" 2>/dev/null || true; }
    rig_cleanup
    ip netns del "$host_ns" 2>/dev/null || true
    ip netns del "$client_ns" 2>/dev/null || true
    rm -rf "/etc/netns/$client_ns"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$rig_dir"/backend.log "$rig_dir"/*.connect.log "$rig_dir"/tcpdump.log; do
        [[ -f $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    exit 1
}

# Two "machines": 10.77.0.1 (host) and 10.77.0.2 (client); the client knows the host as
# pghost.test (ip netns exec puts /etc/netns/NAME/hosts in place of /etc/hosts).
ip netns add "$host_ns"
ip netns add "$client_ns"
ip link add "vth$tag" type veth peer name "vtc$tag"
ip link set "vth$tag" netns "$host_ns"
ip link set "vtc$tag" netns "$client_ns"
ip -n "$host_ns" addr add 10.77.0.1/24 dev "vth$tag"
ip -n "$client_ns" addr add 10.77.0.2/24 dev "vtc$tag"
for ns in "$host_ns" "$client_ns"; do
    ip -n "$ns" link set lo up
done
ip -n "$host_ns" link set "vth$tag" up
ip -n "$client_ns" link set "vtc$tag" up
mkdir -p "/etc/netns/$client_ns"
printf '127.0.0.1 localhost\n10.77.0.1 pghost.test\n' > "/etc/netns/$client_ns/hosts"
rig_host_ns=$host_ns
rig_client_ns=$client_ns

pg_port=5432
tunnel_port=60704
rig_start_cluster "$pg_port" || fail "the cluster did not start"
rig_start_backend "$bin/VantorelleBackend.exe" 60703 "$tunnel_port" "$pg_port" '*' \
    || fail "the backend did not start"

# Everything on the link between the two from here on.
ip netns exec "$host_ns" tcpdump -i "vth$tag" -U -s 0 -w "$rig_dir/link.pcap" \
    > "$rig_dir/tcpdump.log" 2>&1 &
capture_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$rig_dir/tcpdump.log" && break; sleep 0.1; done
grep -q "listening on" "$rig_dir/tcpdump.log" || fail "tcpdump did not start"

rig_start_host "$account" "$password" "$code" || fail "the host service did not start"
grep -q "tunnel: listening on every interface:$tunnel_port (encrypted)" "$rig_dir/backend.log" \
    || fail "the tunnel does not listen on every interface by default"

export PGUSER=rig PGDATABASE=postgres PGCONNECT_TIMEOUT=20
unset PGHOST PGPORT PGPASSWORD PGSERVICE PGSSLMODE
query() { # port sql: psql on the client's machine
    ip netns exec "$client_ns" "$rig_pg_bin/psql" -X -w -q -A -t -v ON_ERROR_STOP=1 \
        -h 127.0.0.1 -p "$1" -c "$2"
}

# By name and by address, as a user on the other machine would.
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" laptop "$code" 15432 \
    "$rig_dir/laptop.connect.log" pghost.test || fail "vantorelle-connect (by name) did not start"
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" desk "$code" 15433 \
    "$rig_dir/desk.connect.log" 10.77.0.1 || fail "vantorelle-connect (by address) did not start"

got=$(query 15432 "select '$query_marker' || 'A', current_setting('port')") \
    || fail "psql through the tunnel (by name) failed"
[[ $got == "${query_marker}A|$pg_port" ]] || fail "psql by name returned '$got'"
got=$(query 15433 "select '$query_marker' || 'B', inet_client_addr()") \
    || fail "psql through the tunnel (by address) failed"
[[ $got == "${query_marker}B|127.0.0.1" ]] || fail "psql by address returned '$got'"
big="select i, md5(i::text) || '$query_marker' from generate_series(1, 50000) i"
through=$(query 15432 "$big" | sha256sum) || fail "the large reply through the tunnel failed"
direct=$(ip netns exec "$host_ns" "$rig_pg_bin/psql" -X -w -q -A -t -h 127.0.0.1 -p "$pg_port" \
    -c "$big" | sha256sum) || fail "the large reply, read on the host, failed"
[[ $through == "$direct" ]] || fail "the large reply differs through the tunnel"

# A wrong pairing code: refused, psql gets nothing, vantorelle-connect exits with 3.
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" mallory wrong-code-77 \
    15434 "$rig_dir/mallory.connect.log" 10.77.0.1 || fail "vantorelle-connect did not start"
mallory=$rig_connect_pid
if got=$(query 15434 "select 'should not pass'" 2>&1); then
    fail "psql with a wrong pairing code got an answer: $got"
fi
rc=0
wait "$mallory" || rc=$?
[[ $rc -eq 3 ]] || fail "vantorelle-connect with a wrong pairing code exited with $rc, not 3"
grep -qF "could not prove that it knows the pairing code: it answered the proof with a refusal (4010): Wrong account or pairing code." \
    "$rig_dir/mallory.connect.log" || fail "vantorelle-connect did not say why it was refused"

# Listening where other machines can reach it takes an explicit yes.
rc=0
ip netns exec "$client_ns" env VANTORELLE_PAIRING_CODE="$code" "$bin/vantorelle-connect" \
    --host 10.77.0.1:$tunnel_port --peer "$account" --client-id shared --listen 10.77.0.2:15435 \
    > "$rig_dir/remote.connect.log" 2>&1 < /dev/null || rc=$?
[[ $rc -eq 2 ]] || fail "a non-loopback --listen without --allow-remote-listen exited with $rc"
grep -q -- "--allow-remote-listen" "$rig_dir/remote.connect.log" || fail "no hint at --allow-remote-listen"

kill -INT "$capture_pid"
wait "$capture_pid" 2>/dev/null || true
capture_pid=
size=$(stat -c %s "$rig_dir/link.pcap")
((size > 1000000)) || fail "the capture holds only $size bytes: it missed the tunnel"
# The handshake's first line is in the clear: proof that the capture holds the tunnel's bytes.
grep -aqF "vantorelle-tunnel-srp6a-1" "$rig_dir/link.pcap" || fail "the capture has no tunnel handshake"
for secret in "$code" "$password" "$query_marker" "select '" "generate_series" "wrong-code-77"; do
    ! grep -aqF -- "$secret" "$rig_dir/link.pcap" || fail "the capture contains \"$secret\""
done
! grep -qF -- "$code" "$rig_dir/backend.log" || fail "the backend logged the pairing code"
echo "PASS: psql across namespaces by name and address; the capture ($size bytes) holds no secret"
