#!/usr/bin/env bash
# The secret file's access check of the Windows build, under Wine: tst_secret_file_win.exe sets
# owners and access lists through the security API and asks the check (Wine keeps only what the
# Unix mode bits can say, so the rows naming other accounts skip there), and vantorelle-connect.exe
# refuses a relay password that Everyone may read and one of another owner, naming the file.
# Exits 77 (skipped) without Wine or the Windows programs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"
source "$here/wine_rig.sh"

wine_begin
wine_setup || fail "no Wine prefix"

rc=0
wine "$wine_bin/tst_secret_file_win.exe" -o "$(wine_windows_path "$rig_dir")\\checks.log,txt" \
    > /dev/null 2>&1 < /dev/null || rc=$?
[[ $rc -eq 0 ]] || fail "tst_secret_file_win.exe ended with $rc"

# The client tool stops at the relay's password before it connects anywhere; it says why, with
# the file's Windows name and without its contents.
secret=relay-secret-value-93
refused() { # FILE WHY
    local out code=0
    out=$(VANTORELLE_PAIRING_CODE=pair-7731 wine "$wine_bin/vantorelle-connect.exe" \
        --relay 'turn:192.0.2.1:3478?transport=tcp' --relayed 192.0.2.1:50000 \
        --relay-user laptop --relay-password-file "$(wine_windows_path "$1")" \
        --listen 127.0.0.1:15432 --peer alice --client-id laptop 2>&1 < /dev/null) || code=$?
    [[ $code -eq 2 ]] || fail "the tool took $1 ($code): $out"
    [[ $out == *"the relay's password: $(wine_windows_path "$1"): $2"* ]] \
        || fail "the tool's words for $1: $out"
    [[ $out != *"$secret"* ]] || fail "the tool showed the secret: $out"
}
# As a file made in C:\ by a Windows program is here: its mode lets others read it.
open=$WINEPREFIX/drive_c/relay.pass
printf '%s\n' "$secret" > "$open"
chmod 644 "$open"
refused "$open" "Everyone may read or change it"
if [[ $(id -u) -eq 0 ]]; then
    foreign=$WINEPREFIX/drive_c/foreign.pass
    printf '%s\n' "$secret" > "$foreign"
    chmod 600 "$foreign"
    chown 65534:65534 "$foreign"
    refused "$foreign" "belongs to another user"
else
    echo "(not root: a file of another owner is not tried)"
fi
echo "PASS: the Windows secret-file check refused what others can reach and took what only this user can"
