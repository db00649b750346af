#!/usr/bin/env bash
# VantorelleBackend.exe under Wine, black-box through its control API as the app drives it: the
# token and certificate under %LOCALAPPDATA%, 401 without the secret, start, status, self, client
# info, stop, a taken port, and Ctrl+C in its console, which ends it with code 0.
# Exits 77 (skipped) without Wine or the Windows programs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"
source "$here/wine_rig.sh"

wine_begin
wine_setup || fail "no Wine prefix"

control_port=$(rig_free_port)
tunnel_port=$(rig_free_port)
wine_start_backend "$control_port" "$tunnel_port" 5432 || fail "the backend did not start"

token_dir=$wine_local/VantorelleBackend
[[ -f $token_dir/control.token && -f $token_dir/control.pem ]] \
    || fail "no control.token and control.pem in %LOCALAPPDATA%\\VantorelleBackend"
[[ $(cat "$token_dir/control.token") == "$rig_secret" ]] || fail "control.token does not hold the secret"
grep -qF 'control token in ' "$rig_dir/backend.log" || fail "the console does not name the token file"

# Without the secret: 401 and code 4010, before anything is done.
reply=$(curl -sS -w ' %{http_code}' --cacert "$token_dir/control.pem" \
    "https://127.0.0.1:$control_port/host/status") || fail "no answer without the secret"
[[ $reply == *'"code":4010'*' 401' ]] || fail "without the secret: $reply"

expect() { # WHAT REPLY PATTERN...
    local what=$1 reply=$2 p
    shift 2
    for p in "$@"; do
        [[ $reply == *"$p"* ]] || fail "$what: '$reply' lacks $p"
    done
}
expect status "$(rig_control GET /host/status)" '"code":2000' '"status":-1'
rig_start_host alice "correct horse battery" pair-7731-zq || fail "the host did not start"
status=$(rig_control GET /host/status)
expect "status after start" "$status" '"code":2000'
[[ $status != *'"status":-1'* ]] || fail "the host runs, yet status says $status"
expect self "$(rig_control GET /host/self)" '"code":2000' '"selfPeerID":"alice"'
expect "client info" "$(rig_control GET /host/clientInfo)" '"code":2000' '"clients":{}'
expect "wrong password" "$(rig_control POST /host/start \
    '{"peerID":"alice","password":"wrong","authorization":"pair-7731-zq"}')" '"code":4011'
expect stop "$(rig_control POST /host/stop)" '"code":2000'
expect "status after stop" "$(rig_control GET /host/status)" '"status":-1'
! grep -qE 'correct horse|pair-7731' "$rig_dir/backend.log" || fail "the console shows a secret"
[[ -f $wine_roaming/VantorelleBackend/accounts.json ]] \
    || fail "no accounts.json in %APPDATA%\\VantorelleBackend"

# A taken port: one line and code 1.
rc=0
env VANTORELLE_BACKEND_PORT="$control_port" VANTORELLE_CONTROL_SECRET="$rig_secret" \
    wine "$wine_bin/VantorelleBackend.exe" > "$rig_dir/second.log" 2>&1 < /dev/null || rc=$?
[[ $rc -eq 1 ]] || fail "a second backend on the same port exited with $rc, not 1"
grep -qF "port $control_port on 127.0.0.1 is in use" "$rig_dir/second.log" \
    || fail "a second backend did not say its port is in use: $(cat "$rig_dir/second.log")"

# Ctrl+C in the backend's console window ends it with code 0 (host service stopped first) and
# takes its token file with it. (Ctrl+Break and closing the console are not raised under Wine.)
kill "$rig_backend_pid" 2> /dev/null || true
wineserver -k
wait "$rig_backend_pid" 2> /dev/null || true
rig_backend_pid=
rm -f "$token_dir/control.token"
rc=0
env VANTORELLE_BACKEND_PORT="$control_port" VANTORELLE_CONTROL_SECRET="$rig_secret" \
    python3 "$here/console_key.py" "started: listening" wine "$wine_bin/VantorelleBackend.exe" \
    > "$rig_dir/ctrl-c.log" 2>&1 || rc=$?
[[ $rc -eq 0 ]] || { cat "$rig_dir/ctrl-c.log" >&2; fail "Ctrl+C ended the backend with $rc, not 0"; }
grep -q "CTRL_C_EVENT" <(tr -d ' \r' < "$rig_dir/ctrl-c.log") || fail "the backend did not say it got Ctrl+C"
[[ ! -f $token_dir/control.token ]] || fail "after Ctrl+C the token file stayed behind"
echo "PASS: the backend under Wine served its control API and ended with 0 on Ctrl+C"
