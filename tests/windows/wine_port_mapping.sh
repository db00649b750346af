#!/usr/bin/env bash
# The Windows build's NAT-PMP under Wine: port_mapping_probe.exe on the NAT rig's host maps its
# port on the home router's miniupnpd (NAT-PMP only), as tests/tunnel/port_mapping_on_router.sh
# runs the Linux probe: the forward shows on the router, a client behind another NAT gets in, and
# Ctrl+C in the probe's console takes the mapping back.
# Exits 77 (skipped) without root, Wine, the Windows programs or the rig's tools.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/tunnel_rig.sh"
source "$here/wine_rig.sh"

[[ $(id -u) -eq 0 ]] || wine_skip "needs root to create network namespaces"
wine_begin
wine_setup || fail "no Wine prefix"
# wine_setup leaves no wineserver running: the probe's first Wine process starts it, and with it
# the services that read the routing table, inside the host's namespace.
probe=$rig_dir/probe-under-wine
printf '#!/bin/sh\nexec python3 "%s" wine "%s" "$@"\n' "$here/console_run.py" \
    "$wine_bin/port_mapping_probe.exe" > "$probe"
chmod +x "$probe"
PORT_MAPPING_PROBE=$probe bash "$here/../tunnel/port_mapping_on_router.sh" natpmp
