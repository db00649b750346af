#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with no display of the user's:
# a temporary HOME and XDG folders, a private D-Bus session with an unlocked gnome-keyring,
# offscreen rendering by default and an Xvfb server for the tests that want a real window.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# As root, the suites run in their own network and PID namespaces: the backend's fixed ports
# and the ending of backends by name then neither disturb nor get disturbed by anything else
# on the machine. The build (which may install packages) runs outside, before.
if [[ ${VANTORELLE_TEST_NAMESPACE:-} != inside ]]; then
    "$root/scripts/build.sh"
    # The Windows suite runs the Windows programs under Wine, when the SDK they build against is
    # here: building it takes an hour and more, which a test run never does.
    if windows_sdk=$("$root/scripts/windows-sdk.sh" --check); then
        "$root/scripts/deps.sh" wine wine64
        "$root/scripts/windows.sh" --test-hooks
        "$root/scripts/windows.sh"
        export VANTORELLE_WINDOWS_BIN=$root/build-windows-test/dist/Vantorelle
        VANTORELLE_WINDOWS_SETUP=$(ls "$root"/build-windows/Vantorelle-*-setup.exe)
        export VANTORELLE_WINDOWS_SETUP
    else
        echo "Windows suite skipped: no complete Windows SDK in $windows_sdk; scripts/windows-sdk.sh builds what it lacks (all of it in about 75 minutes)"
        export VANTORELLE_WINDOWS_SKIP=1
    fi
    if [[ $(id -u) -eq 0 ]] && unshare --net --pid --fork --mount-proc true 2>/dev/null; then
        export VANTORELLE_TEST_NAMESPACE=inside
        # 60703 and 60704 lie in the ephemeral range, and Linux hands even ports to outgoing
        # connections one after the other: over a run's thousands of loopback connections one
        # of them holds 60704 for a while sooner or later, longer than the backend waits for
        # it. Reserved here, in this namespace only, as an administrator would for the host.
        exec unshare --net --pid --fork --mount-proc \
            bash -c 'ip link set lo up \
                && echo 60703-60704 >/proc/sys/net/ipv4/ip_local_reserved_ports \
                && exec "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
    fi
fi
build=${VANTORELLE_BUILD_DIR:-$root/build}

. "$root/scripts/xvfb.sh"

sandbox=$(mktemp -d /tmp/vantorelle-test.XXXXXX)
cleanup() {
    xvfb_stop
    rm -rf "$sandbox"
}
trap cleanup EXIT
mkdir -p "$sandbox"/{home,config,data,cache,runtime}
chmod 700 "$sandbox/runtime"
export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data
export XDG_CACHE_HOME=$sandbox/cache XDG_RUNTIME_DIR=$sandbox/runtime
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY

# A real X server for the window tests; they read its name from VANTORELLE_TEST_DISPLAY.
if ! xvfb_start "$sandbox/xvfb.log"; then
    echo "scripts/test.sh: stopped; the window tests need an X display" >&2
    exit 1
fi
export VANTORELLE_TEST_DISPLAY=$xvfb_display

ctest_args=(--test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)" "$@")
[[ ${VANTORELLE_WINDOWS_SKIP:-} == 1 ]] && ctest_args+=(-LE wine)
rc=0
dbus-run-session -- bash -c '
    eval "$(printf vantorelle | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    export GNOME_KEYRING_CONTROL
    ctest "$@"
' ctest "${ctest_args[@]}" || rc=$?

# Each fuzz target for a short bounded run on its seed corpus (skipped when ctest got a filter).
if [[ $# -eq 0 && ${VANTORELLE_SKIP_FUZZ:-0} != 1 ]]; then
    "$root/scripts/fuzz.sh" "${VANTORELLE_FUZZ_SECONDS:-20}" || rc=1
fi
exit $rc
