#!/usr/bin/env bash
# Builds the release layout (no test hooks), checks what `cmake --install` puts where, makes the
# Debian package, installs it, starts the installed app under its own Xvfb and D-Bus session,
# checks that it launched the installed backend, ends it, and removes the package again.
# Changes the system's packages: run it on a build or test machine, as root or with sudo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
. "$root/scripts/xvfb.sh"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
build=${VANTORELLE_PACKAGE_BUILD_DIR:-$root/build-package}
work=$(mktemp -d /tmp/vantorelle-package.XXXXXX)
installed=0
cleanup() {
    xvfb_stop
    if [[ $installed == 1 ]]; then
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -qq vantorelle >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
step() { printf '== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

step "release build in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELLE_TEST_HOOKS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
# Only what the package ships; cpack and `cmake --install` build nothing themselves.
cmake --build "$build" --parallel "$(nproc)" --target vantorelle VantorelleBackend vantorelle-connect

step "cmake --install into a staging folder"
cmake --install "$build" --prefix "$work/stage/usr" >/dev/null
files=(bin/vantorelle bin/VantorelleBackend.exe bin/vantorelle-connect
    share/applications/vantorelle.desktop share/icons/hicolor/scalable/apps/vantorelle.svg)
for f in "${files[@]}"; do
    [[ -f "$work/stage/usr/$f" ]] || fail "cmake --install did not write $f"
done
for f in bin/vantorelle bin/VantorelleBackend.exe bin/vantorelle-connect; do
    [[ -x "$work/stage/usr/$f" ]] || fail "$f is not executable"
done
desktop-file-validate "$work/stage/usr/share/applications/vantorelle.desktop"
[[ -z $(find "$work/stage" -type f | grep -v -F -f <(printf '%s\n' "${files[@]}")) ]] \
    || fail "unexpected installed files: $(find "$work/stage" -type f)"
"$work/stage/usr/bin/vantorelle-connect" --help >/dev/null
"$root/tests/packaging/hardening_check.sh" "$work/stage/usr/bin/vantorelle" \
    "$work/stage/usr/bin/VantorelleBackend.exe" "$work/stage/usr/bin/vantorelle-connect" \
    || fail "the release binaries lack some of Debian's usual hardening"

step "cpack"
rm -f "$build"/vantorelle_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vantorelle_*.deb)
dpkg-deb --field "$deb" Package Version Depends Recommends

step "install $deb"
if dpkg-query -W -f='${Status}' vantorelle 2>/dev/null | grep -q 'install ok installed'; then
    fail "vantorelle is already installed on this machine; remove it first"
fi
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$deb" \
    >/dev/null
installed=1
for f in "${files[@]}"; do
    [[ -f "/usr/$f" ]] || fail "the package did not install /usr/$f"
done

step "run the installed app"
xvfb_start "$work/xvfb.log" || fail "no X display for the installed app"
display=$xvfb_display
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
# The app replaces any backend on the machine, so none of ours may be running meanwhile.
# (By executable: the kernel keeps only 15 characters of a process name.)
backends() {
    local p
    for p in /proc/[0-9]*; do
        [[ $(readlink "$p/exe" 2>/dev/null) == */VantorelleBackend.exe ]] && echo "${p#/proc/}"
    done
    return 0
}
for _ in $(seq 1 120); do [[ -z $(backends) ]] && break; sleep 1; done
[[ -z $(backends) ]] || fail "a VantorelleBackend.exe is running; end it first"
export -f backends
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
    -u WAYLAND_DISPLAY PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$display" \
    QT_QPA_PLATFORM=xcb dbus-run-session -- bash -c '
    set -u
    /usr/bin/vantorelle >"$HOME/app.log" 2>&1 &
    app=$!
    backend=
    for _ in $(seq 1 200); do
        backend=$(backends)
        token=$XDG_RUNTIME_DIR/VantorelleBackend/control.token
        [[ -n "$backend" && -f "$token" ]] && curl -sf -H "Accept: application/json" \
            -H "Authorization: Bearer $(cat "$token")" \
            http://127.0.0.1:60703/host/status >"$HOME/status.json" && break
        sleep 0.1
    done
    [[ -n "$backend" ]] || { echo "the app started no backend"; cat "$HOME/app.log"; exit 1; }
    exe=$(readlink "/proc/$backend/exe")
    [[ "$exe" == /usr/bin/VantorelleBackend.exe ]] || { echo "backend runs from $exe"; exit 1; }
    echo "backend $exe answers: $(cat "$HOME/status.json")"
    sleep 1
    kill -0 "$app" || { echo "the app ended by itself"; cat "$HOME/app.log"; exit 1; }
    kill -TERM "$app"
    wait "$app"; rc=$?
    [[ $rc -eq 0 ]] || { echo "the app exited with $rc"; cat "$HOME/app.log"; exit 1; }
    for _ in $(seq 1 100); do kill -0 "$backend" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$backend" 2>/dev/null && { echo "the backend outlived the app"; exit 1; }
    echo "app and backend ended"
' || fail "the installed app"

step "remove"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -qq vantorelle >/dev/null
installed=0
for f in "${files[@]}"; do
    [[ ! -e "/usr/$f" ]] || fail "/usr/$f is left after removal"
done
dpkg-query -W -f='${Status}' vantorelle 2>/dev/null | grep -q 'install ok installed' \
    && fail "vantorelle is still installed"
step "package test passed"
