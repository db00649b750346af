#!/usr/bin/env bash
# A real PostgreSQL server answers psql through the tunnel, as a user would use it: a private
# cluster on loopback, the real backend sharing it, the real vantorelle-connect in front.
# A wrong pairing code gets a clear refusal from vantorelle-connect and no answer from the server.
# Exits 77 (skipped) only when the PostgreSQL binaries are not installed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"

bin=${VANTORELLE_BIN_DIR:?VANTORELLE_BIN_DIR is not set}
if ! rig_find_postgres; then
    echo "SKIP: PostgreSQL binaries (initdb, pg_ctl, postgres, psql) not found under" \
        "/usr/lib/postgresql/*/bin; install postgresql-15 and postgresql-client-15"
    exit 77
fi

account=alice
password="correct horse"
code=pair-7731

rig_dir=$(mktemp -d /tmp/vantorelle-psql.XXXXXX)
trap rig_cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$rig_dir"/backend.log "$rig_dir"/*.connect.log; do
        [[ -f $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    exit 1
}

pg_port=$(rig_free_port)
rig_start_cluster "$pg_port" || fail "the cluster did not start"
tunnel_port=$(rig_free_port)
rig_start_backend "$bin/VantorelleBackend.exe" "$(rig_free_port)" "$tunnel_port" "$pg_port" \
    || fail "the backend did not start"
rig_start_host "$account" "$password" "$code" || fail "the host service did not start"

export PGUSER=rig PGDATABASE=postgres PGCONNECT_TIMEOUT=20
unset PGHOST PGPORT PGPASSWORD PGSERVICE PGSSLMODE
query() { # port sql
    "$rig_pg_bin/psql" -X -w -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$1" -c "$2"
}

listen_port=$(rig_free_port)
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" laptop "$code" \
    "$listen_port" "$rig_dir/laptop.connect.log" || fail "vantorelle-connect did not start"

# The row comes from this cluster (its port), over the tunnel.
got=$(query "$listen_port" "select 6 * 7, current_setting('port')") \
    || fail "psql through the tunnel failed"
[[ $got == "42|$pg_port" ]] || fail "psql through the tunnel returned '$got', not '42|$pg_port'"

# A session that writes and reads back, and a reply of several MiB, arrive whole.
got=$(query "$listen_port" "create table t (i int primary key, s text);
    insert into t select i, md5(i::text) from generate_series(1, 1000) i;
    select count(*), sum(i) from t") || fail "the write session through the tunnel failed"
[[ $got == "1000|500500" ]] || fail "the table read back through the tunnel gave '$got'"
big="select i, md5(i::text), repeat('x', 40) from generate_series(1, 60000) i"
through=$(query "$listen_port" "$big" | sha256sum) || fail "the large reply through the tunnel failed"
direct=$(query "$pg_port" "$big" | sha256sum) || fail "the large reply, read directly, failed"
[[ $through == "$direct" ]] || fail "the large reply differs through the tunnel"

# psql through a Unix socket of the tool's, named as psql looks for a server's: only this user
# opens it (as root, nobody is turned away by its mode).
sockets=$rig_dir/sockets
mkdir -m 700 "$sockets"
unix_port=$(rig_free_port)
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" laptop-unix "$code" \
    "unix:$sockets/.s.PGSQL.$unix_port" "$rig_dir/unix.connect.log" \
    || fail "vantorelle-connect did not listen on its Unix socket"
mode=$(stat -c '%a %U' "$sockets/.s.PGSQL.$unix_port")
[[ $mode == "600 $(id -un)" ]] || fail "the tool's Unix socket is '$mode', not '600 $(id -un)'"
got=$("$rig_pg_bin/psql" -X -w -q -A -t -v ON_ERROR_STOP=1 -h "$sockets" -p "$unix_port" \
    -c "select 6 * 7, current_setting('port')") || fail "psql through the Unix socket failed"
[[ $got == "42|$pg_port" ]] || fail "psql through the Unix socket returned '$got'"
if [[ $(id -u) -eq 0 ]]; then
    chmod 755 "$sockets"
    if got=$(cd / && runuser -u nobody -- "$rig_pg_bin/psql" -X -w -q -A -t -h "$sockets" \
        -p "$unix_port" -c "select 'nobody passed'" 2>&1); then
        fail "nobody reached the cluster through the tool's Unix socket: $got"
    fi
    [[ $got == *"Permission denied"* ]] || fail "nobody's psql failed otherwise: $got"
fi

# A wrong pairing code: psql gets nothing, vantorelle-connect says why and exits with 3.
wrong_port=$(rig_free_port)
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" mallory wrong-code \
    "$wrong_port" "$rig_dir/mallory.connect.log" || fail "vantorelle-connect did not start"
mallory=$rig_connect_pid
if got=$(query "$wrong_port" "select 'should not pass'" 2>&1); then
    fail "psql with a wrong pairing code got an answer: $got"
fi
[[ $got != *"should not pass"* ]] || fail "psql with a wrong pairing code got the row"
rc=0
wait "$mallory" || rc=$?
[[ $rc -eq 3 ]] || fail "vantorelle-connect with a wrong pairing code exited with $rc, not 3"
expected="vantorelle-connect: the other end could not prove that it knows the pairing code: it"
expected+=" answered the proof with a refusal (4010): Wrong account or pairing code. The account or"
expected+=" the pairing code is wrong, or it is not the host."
grep -qxF "$expected" "$rig_dir/mallory.connect.log" \
    || fail "vantorelle-connect did not say \"$expected\""
! grep -q wrong-code "$rig_dir/backend.log" || fail "the backend logged the pairing code"

# The right code still works after the refusal.
got=$(query "$listen_port" "select 'still here'") || fail "psql after the refusal failed"
[[ $got == "still here" ]] || fail "psql after the refusal returned '$got'"
echo "PASS: psql through the tunnel reached the cluster on port $pg_port; a wrong code was refused"
