#!/usr/bin/env bash
# The tunnel across systems: vantorelle-connect.exe under Wine joins a Linux backend, and the
# Linux vantorelle-connect joins VantorelleBackend.exe under Wine; psql gets its rows both ways,
# and a wrong pairing code is refused by the Windows backend as by the Linux one. The Windows tool
# lets in only this user's Windows processes: psql reaches it through a Windows forwarder, and
# psql's own connection (a Linux process, which Windows cannot name) is refused.
# Exits 77 (skipped) without Wine, the Windows programs or PostgreSQL.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"
source "$here/wine_rig.sh"

bin=${VANTORELLE_BIN_DIR:?VANTORELLE_BIN_DIR is not set}
rig_find_postgres || wine_skip "PostgreSQL binaries not found; install postgresql-15 and postgresql-client-15"
account=alice
password="correct horse"
code=pair-7731

wine_begin
wine_setup || fail "no Wine prefix"

pg_port=$(rig_free_port)
rig_start_cluster "$pg_port" || fail "the cluster did not start"
export PGUSER=rig PGDATABASE=postgres PGCONNECT_TIMEOUT=20
unset PGHOST PGPORT PGPASSWORD PGSERVICE PGSSLMODE
query() { # port sql
    "$rig_pg_bin/psql" -X -w -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$1" -c "$2"
}
big="select i, md5(i::text) from generate_series(1, 20000) i"
direct=$(query "$pg_port" "$big" | sha256sum)
# Rows and a reply of about a MiB, as the cluster gives them.
check_rows() { # LISTEN_PORT WHAT
    local got
    got=$(query "$1" "select 6 * 7, current_setting('port')") || fail "$2: psql failed"
    [[ $got == "42|$pg_port" ]] || fail "$2: psql returned '$got', not '42|$pg_port'"
    [[ $(query "$1" "$big" | sha256sum) == "$direct" ]] || fail "$2: the large reply differs"
}

# The Windows client tool, as rig_start_connect runs a program.
connect_exe=$rig_dir/connect-under-wine
printf '#!/bin/sh\nexec wine "%s" "$@"\n' "$wine_bin/vantorelle-connect.exe" > "$connect_exe"
chmod +x "$connect_exe"

# 1. The Linux backend, the Windows client.
tunnel_port=$(rig_free_port)
rig_start_backend "$bin/VantorelleBackend.exe" "$(rig_free_port)" "$tunnel_port" "$pg_port" \
    || fail "the Linux backend did not start"
rig_start_host "$account" "$password" "$code" || fail "the Linux host service did not start"
listen=$(rig_free_port)
rig_start_connect "$connect_exe" "$tunnel_port" "$account" windows-laptop "$code" "$listen" \
    "$rig_dir/windows.connect.log" || fail "vantorelle-connect.exe did not start"
if got=$(query "$listen" "select 'should not pass'" 2>&1); then
    fail "the Windows tool let in a connection of no Windows process: $got"
fi
grep -q "no process of this machine holds its socket" "$rig_dir/windows.connect.log" \
    || fail "the Windows tool did not say why it refused psql's own connection"
forward=$(rig_free_port)
wine "$wine_bin/tcp_forward.exe" "$forward" "$listen" > "$rig_dir/forward.log" 2>&1 < /dev/null &
rig_connect_pids+=("$!")
rig_wait_line "$rig_dir/forward.log" listening "$!" "the forwarder did not start" || fail "no forwarder"
check_rows "$forward" "vantorelle-connect.exe to the Linux backend"
listed() { # CLIENT_ID PORT: the host lists the client while a session of it is open
    query "$2" "select pg_sleep(3)" > /dev/null &
    local session=$! clients
    sleep 1.5
    clients=$(rig_control GET /host/clientInfo)
    wait "$session" || fail "the held session through the tunnel failed"
    [[ $clients == *"\"$1\""* ]]
}
listed windows-laptop "$forward" || fail "the Linux backend does not list the Windows client"
kill "$rig_connect_pid" "$rig_backend_pid"
wait "$rig_connect_pid" "$rig_backend_pid" 2> /dev/null || true
rig_backend_pid=

# 2. The Windows backend, the Linux client.
tunnel_port=$(rig_free_port)
wine_start_backend "$(rig_free_port)" "$tunnel_port" "$pg_port" || fail "the Windows backend did not start"
rig_start_host "$account" "$password" "$code" || fail "the Windows host service did not start"
listen=$(rig_free_port)
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" linux-laptop "$code" "$listen" \
    "$rig_dir/linux.connect.log" || fail "vantorelle-connect did not start"
check_rows "$listen" "vantorelle-connect to the Windows backend"
listed linux-laptop "$listen" || fail "the Windows backend does not list the Linux client"

wrong=$(rig_free_port)
rig_start_connect "$bin/vantorelle-connect" "$tunnel_port" "$account" mallory wrong-code "$wrong" \
    "$rig_dir/mallory.connect.log" || fail "vantorelle-connect did not start"
mallory=$rig_connect_pid
if got=$(query "$wrong" "select 'should not pass'" 2>&1); then
    fail "a wrong pairing code got an answer from the Windows backend: $got"
fi
rc=0
wait "$mallory" || rc=$?
[[ $rc -eq 3 ]] || fail "a wrong pairing code: vantorelle-connect exited with $rc, not 3"
grep -q "(4010)" "$rig_dir/mallory.connect.log" || fail "a wrong pairing code was not refused with 4010"
check_rows "$listen" "the right code after the refusal"
echo "PASS: psql through the tunnel both ways between Linux and Windows programs"
