#!/usr/bin/env bash
# The installer of scripts/windows.sh under Wine, as a user without administrator rights runs it:
# a silent install (/S) puts the programs into %LOCALAPPDATA%\Programs\Vantorelle with a
# Start-menu shortcut and an entry among the user's installed programs; the app starts from the
# shortcut's target and launches the backend from its own folder; the uninstaller ends a running
# backend of this user, removes everything it installed and keeps the user's settings and accounts
# unless asked (its silent form keeps them). Exits 77 (skipped) without Wine or the installer.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"
source "$here/wine_rig.sh"

setup=${VANTORELLE_WINDOWS_SETUP:-}
[[ -n $setup && -f $setup ]] || wine_skip "no installer (VANTORELLE_WINDOWS_SETUP); scripts/windows.sh makes it"
wine_begin
# The portable folder the installer was made from, beside it.
portable=$(dirname "$setup")/dist/Vantorelle
VANTORELLE_WINDOWS_BIN=${VANTORELLE_WINDOWS_BIN:-$portable}
wine_setup || fail "no Wine prefix"
# Qt Quick's software renderer: see tests/windows/wine_prefix.h.
export QMLSCENE_DEVICE=software

# Running, not merely unreaped.
alive() { [[ -r /proc/$1/stat && $(awk '{ print $3 }' "/proc/$1/stat") != Z ]]; }
install_dir=$wine_local/Programs/Vantorelle
shortcut=$wine_roaming/Microsoft/Windows/Start\ Menu/Programs/Vantorelle.lnk
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantorelle'

wine "$setup" /S > "$rig_dir/setup.log" 2>&1 || fail "the silent install failed: $(cat "$rig_dir/setup.log")"
wineserver -w
for f in vantorelle.exe VantorelleBackend.exe vantorelle-connect.exe uninstall.exe qt.conf \
    Qt6Core.dll plugins/platforms/qwindows.dll fonts/Roboto-Regular.ttf; do
    [[ -f $install_dir/$f ]] || fail "the install lacks $f"
done
# The same files as the portable folder, and nothing else but the uninstaller.
diff <(cd "$portable" && find . -type f | sort) \
    <(cd "$install_dir" && find . -type f ! -name uninstall.exe | sort) > "$rig_dir/files.diff" \
    || fail "the install differs from the portable folder: $(cat "$rig_dir/files.diff")"
[[ -f $shortcut ]] || fail "no Start-menu shortcut"
strings -el "$shortcut" | grep -qi 'Programs\\Vantorelle\\vantorelle.exe' \
    || fail "the shortcut does not point at the installed vantorelle.exe"
entry=$(wine reg query "$uninstall_key" 2>&1) || fail "no entry among the installed programs: $entry"
for v in DisplayName DisplayVersion UninstallString QuietUninstallString InstallLocation; do
    [[ $entry == *"$v"* ]] || fail "the installed programs' entry lacks $v: $entry"
done

# The app from the shortcut's target: it launches the backend from its own folder.
wine "$(wine_windows_path "$install_dir/vantorelle.exe")" > "$rig_dir/app.log" 2>&1 &
app_pid=$!
backend=
for _ in $(seq 600); do
    backend=$(pgrep -f 'Programs.Vantorelle.VantorelleBackend.exe' || true)
    [[ -n $backend ]] && break
    alive "$app_pid" || break
    sleep 0.1
done
[[ -n $backend ]] || fail "the installed app did not launch its backend: $(cat "$rig_dir/app.log")"
alive "$app_pid" || fail "the installed app ended: $(cat "$rig_dir/app.log")"

# What a user's earlier runs left: settings and an account; they stay through the uninstall.
wine reg add 'HKCU\Software\Vantorelle\Vantorelle' /v host.peerID /d alice /f > /dev/null
mkdir -p "$wine_roaming/VantorelleBackend"
echo '{}' > "$wine_roaming/VantorelleBackend/accounts.json"

# The uninstaller, silently, as the installed programs' entry runs it, while the app and its
# backend run: it starts a copy of itself from %TEMP% and returns, the copy does the work.
wine "$(wine_windows_path "$install_dir/uninstall.exe")" /S > "$rig_dir/uninstall.log" 2>&1 \
    || fail "the uninstall failed: $(cat "$rig_dir/uninstall.log")"
for _ in $(seq 300); do
    [[ -e $install_dir ]] || break
    sleep 0.1
done
! pgrep -f 'Programs.Vantorelle.VantorelleBackend.exe' > /dev/null || fail "the backend still runs after the uninstall"
! alive "$app_pid" || fail "the app still runs after the uninstall"
[[ ! -e $install_dir ]] || fail "the uninstall left $(cd "$install_dir" && find . | head -20)"
[[ ! -e $shortcut ]] || fail "the uninstall left the shortcut"
! wine reg query "$uninstall_key" > /dev/null 2>&1 || fail "the uninstall left the installed programs' entry"
wine reg query 'HKCU\Software\Vantorelle\Vantorelle' > /dev/null 2>&1 || fail "the uninstall removed the user's settings"
[[ -f $wine_roaming/VantorelleBackend/accounts.json ]] || fail "the uninstall removed the user's accounts"
echo "PASS: installed silently per user, started from the shortcut's target, uninstalled without a trace"
