#!/usr/bin/env bash
# An Xvfb of our own, for whatever needs a real X display. Either source it, then:
#   xvfb_start [log file] || exit 1   # sets xvfb_display (":N") and xvfb_pid
#   ...
#   xvfb_stop
# or run it: `scripts/xvfb.sh COMMAND [ARG...]` runs the command with DISPLAY set to a display
# of its own and stops the server afterwards. XVFB_SCREEN sets the screen (default 1280x800x24).
# Xvfb picks a free display number itself and reports it once it accepts connections
# (-displayfd), so no number is guessed and nothing polls for a socket file. Besides its file in
# /tmp/.X11-unix (for clients in another network namespace, as one e2e test starts) it listens
# on the abstract socket, which belongs to the network namespace and which X clients try first:
# an Xvfb of another PID namespace that took the same number (it cannot see our lock's process,
# so it takes the lock for a stale one) does not get our clients.

xvfb_display=
xvfb_pid=

xvfb_start() {
    local log=${1:-/dev/null} fd number=
    if ! command -v Xvfb >/dev/null; then
        echo "cannot start an X display: Xvfb is not installed (package xvfb)" >&2
        return 1
    fi
    exec {fd}< <(exec Xvfb -displayfd 1 -screen 0 "${XVFB_SCREEN:-1280x800x24}" -nolisten tcp 2>"$log")
    xvfb_pid=$!
    local status=0
    read -r -t "${XVFB_START_SECONDS:-30}" -u "$fd" number || status=$?
    exec {fd}<&-
    if [[ ! $number =~ ^[0-9]+$ ]]; then
        # read's status is above 128 when the time ran out, 1 when Xvfb ended first.
        local why="Xvfb ended without one"
        [[ $status -gt 128 ]] && why="Xvfb reported none within ${XVFB_START_SECONDS:-30}s"
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=
        echo "cannot start an X display: $why" >&2
        [[ -f $log ]] && tail -n 5 "$log" >&2
        return 1
    fi
    xvfb_display=:$number
}

xvfb_stop() {
    if [[ -n $xvfb_pid ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    xvfb_pid=
    xvfb_display=
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -uo pipefail
    if [[ $# -eq 0 ]]; then
        echo "usage: $0 COMMAND [ARG...]" >&2
        exit 2
    fi
    xvfb_start || exit 1
    trap xvfb_stop EXIT
    rc=0
    DISPLAY=$xvfb_display "$@" || rc=$?
    exit $rc
fi
