#!/usr/bin/env bash
# The NAT rig (tests/support/nat_rig.sh) builds what it claims: behind their routers the host
# and the client both reach the relay, which sees the routers' public addresses and never a
# private one; the client cannot reach the host until the home router forwards the tunnel's
# port, and then the host sees the client's public address; a second LAN machine reaches the
# host directly; plain masquerade keeps a connection's source port where it can, fully-random
# does not. Arguments go to nat_setup (--cgnat, --lan2, --fully-random).
# Needs root (namespaces); exits 77 (skipped) without it or without nft or socat.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/nat_rig.sh"

skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v nft >/dev/null || skip "nft is not installed (package nftables, in scripts/packages.txt)"
command -v socat >/dev/null || skip "socat is not installed (in scripts/packages.txt)"

nat_begin nat
fail() { nat_fail "$@"; }

nat_setup "$@" || fail "the rig could not be built"
lan2=0 cgnat=0 random=0
for arg in "$@"; do
    case $arg in
    --lan2) lan2=1 ;;
    --cgnat) cgnat=1 ;;
    --fully-random) random=1 ;;
    esac
done

# Listeners that answer each connection with the address and port they see it come from.
tell_peer='echo "$SOCAT_PEERADDR:$SOCAT_PEERPORT"'
for port in 7000 7001 7002; do
    nat_start "relay-$port" relay socat "TCP-LISTEN:$port,bind=$nat_relay_ip,reuseaddr,fork" \
        "SYSTEM:$tell_peer"
done
nat_start host-listener host socat "TCP-LISTEN:$nat_forward_port,reuseaddr,fork" \
    "SYSTEM:$tell_peer"
for port in 7000 7001 7002; do
    nat_wait_listening relay "$port" || fail "the relay's listener on $port did not start"
done
nat_wait_listening host "$nat_forward_port" || fail "the host's listener did not start"

# ask MACHINE ADDRESS PORT [SOURCE_PORT]: what the listener there says; empty when unreachable.
ask() {
    local options="connect-timeout=3"
    [[ -n ${4:-} ]] && options+=",sourceport=$4,reuseaddr"
    nat_in "$1" socat -T 5 -u "TCP:$2:$3,$options" - 2>/dev/null || true
}

home_public=$(nat_host_public_ip)
seen=$(ask host "$nat_relay_ip" 7000)
[[ $seen == "$home_public":* ]] || fail "the relay saw the host as '$seen', not $home_public"
seen=$(ask client "$nat_relay_ip" 7000)
[[ $seen == "$nat_client_public_ip":* ]] \
    || fail "the relay saw the client as '$seen', not $nat_client_public_ip"

# Without a forward nothing of the home LAN is reachable from outside.
for target in "$nat_home_public_ip" "$nat_cgnat_public_ip" "$nat_host_ip"; do
    seen=$(ask client "$target" "$nat_forward_port")
    [[ -z $seen ]] || fail "the client reached the host at $target without a forward: '$seen'"
done

nat_forward_on || fail "the forward could not be added"
seen=$(ask client "$home_public" "$nat_forward_port")
if ((cgnat)); then
    # The home router's forward is of no use behind a CGNAT: its outside is not the world's.
    [[ -z $seen ]] || fail "the client reached the host through a CGNAT: '$seen'"
else
    [[ $seen == "$nat_client_public_ip":* ]] \
        || fail "through the forward the host saw the client as '$seen', not $nat_client_public_ip"
fi
nat_forward_off
seen=$(ask client "$home_public" "$nat_forward_port")
[[ -z $seen ]] || fail "the client still reached the host once the forward was gone: '$seen'"

if ((lan2)); then
    seen=$(ask lan2 "$nat_host_ip" "$nat_forward_port")
    [[ $seen == "$nat_lan2_ip":* ]] || fail "on the LAN the host saw lan2 as '$seen'"
fi

# One source port to three destinations: plain masquerade keeps it for each, fully-random maps
# each connection to a port of its own choosing.
source_port=41000
mapped=()
for port in 7000 7001 7002; do
    seen=$(ask client "$nat_relay_ip" "$port" "$source_port")
    [[ $seen == "$nat_client_public_ip":* ]] || fail "the relay saw '$seen' on $port"
    mapped+=("${seen##*:}")
done
kept=0
for port in "${mapped[@]}"; do
    [[ $port == "$source_port" ]] && kept=$((kept + 1))
done
if ((random)); then
    ((kept < 3)) || fail "fully-random kept the source port $source_port: ${mapped[*]}"
else
    ((kept == 3)) || fail "plain masquerade changed the source port $source_port: ${mapped[*]}"
fi
echo "PASS: NAT rig ($*): relay sees $home_public and $nat_client_public_ip, ports ${mapped[*]}"
