# Shell pieces for the suites that run the Windows programs under Wine: a Wine prefix of the
# test's own (headless on the test's X server), the programs of `scripts/windows.sh --test-hooks`,
# and the backend started under Wine in the manner of tests/support/tunnel_rig.sh. Source it after
# tunnel_rig.sh and set rig_dir first; it defines functions only.

wine_bin=
wine_local=   # %LOCALAPPDATA%
wine_roaming= # %APPDATA%
wine_skip() { echo "SKIP: $*"; exit 77; }

# wine_begin: the suite's folder (rig_dir), removed with everything started in it at the end.
wine_begin() {
    rig_dir=$(mktemp -d /tmp/vantorelle-wine.XXXXXX)
    trap 'wine_cleanup; rig_cleanup' EXIT
}

# fail WHY: says it, shows the suite's logs and ends it.
fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$rig_dir"/*.log; do
        [[ -f $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    exit 1
}

# wine_setup: a fresh prefix in $rig_dir/prefix; skips the test when Wine or the programs are missing.
wine_setup() {
    command -v wine > /dev/null || wine_skip "wine is not installed (Debian packages wine and wine64)"
    wine_bin=${VANTORELLE_WINDOWS_BIN:-}
    [[ -n $wine_bin && -f $wine_bin/VantorelleBackend.exe ]] \
        || wine_skip "no Windows programs (VANTORELLE_WINDOWS_BIN); scripts/windows.sh --test-hooks builds them"
    export WINEPREFIX=$rig_dir/prefix WINEDEBUG=-all
    # No Mono or Gecko: nothing here needs them, and Wine would ask to download them.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    [[ -n ${VANTORELLE_TEST_DISPLAY:-} ]] && export DISPLAY=$VANTORELLE_TEST_DISPLAY
    wine wineboot --init > "$rig_dir/wineboot.log" 2>&1 || { cat "$rig_dir/wineboot.log" >&2; return 1; }
    wineserver -w
    local user_dir=$WINEPREFIX/drive_c/users/$(id -un)
    wine_local=$user_dir/AppData/Local
    wine_roaming=$user_dir/AppData/Roaming
}

# wine_start_backend CONTROL_PORT TUNNEL_PORT TARGET_PORT [LISTEN_HOST] [-- WRAPPER...]:
# VantorelleBackend.exe under Wine with the control secret handed over as the app does.
wine_start_backend() {
    # From here the rig's control requests and tunnel.ini go to the Windows backend's folders.
    rig_data_dir=$wine_roaming
    rig_control_dir=$wine_local/VantorelleBackend
    rig_backend_port=$1
    rig_write_tunnel_ini "$2" "$3" "${4:-127.0.0.1}"
    rig_secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
    local in_ns=()
    [[ -n $rig_host_ns ]] && in_ns=(ip netns exec "$rig_host_ns")
    "${in_ns[@]}" env VANTORELLE_BACKEND_PORT="$rig_backend_port" VANTORELLE_CONTROL_SECRET="$rig_secret" \
        wine "$wine_bin/VantorelleBackend.exe" > "$rig_dir/backend.log" 2>&1 < /dev/null &
    rig_backend_pid=$!
    rig_wait_line "$rig_dir/backend.log" "started: listening on 127.0.0.1:$rig_backend_port" \
        "$rig_backend_pid" "the backend did not start under Wine" || return 1
    # Its control.token and control.pem are written after it holds its port; it says so then.
    rig_wait_line "$rig_dir/backend.log" "control token in " "$rig_backend_pid" \
        "the backend wrote no control token"
}

# wine_windows_path PATH: the Windows name of a file of the prefix or the rig (Z: is /).
wine_windows_path() {
    winepath -w "$1" 2> /dev/null
}

# Ends every Windows process of the prefix; there may be no wineserver left to end.
wine_cleanup() {
    if [[ -n ${WINEPREFIX:-} ]]; then
        wineserver -k 2> /dev/null || true
    fi
    return 0
}
