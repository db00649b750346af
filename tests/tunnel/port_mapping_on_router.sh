#!/usr/bin/env bash
# The host's port mapping on the NAT rig's home router running miniupnpd (nftables back end, its
# table laid out as Debian's package sets it up):
#   port_mapping_on_router.sh upnp     UPnP IGD and NAT-PMP on: the host maps by UPnP IGD, beside
#                                      another machine of the LAN that holds the same external port
#   port_mapping_on_router.sh natpmp   only NAT-PMP on
#   port_mapping_on_router.sh backend  the real backend: its host service maps the tunnel's port
#                                      while it runs and takes the mapping back at /host/stop
# The mapping appears on the router, a client behind another NAT reaches the host's listener at
# the address and port the host reports, and once the host stops the mapping is gone and so is
# the way in.
# Needs root (namespaces); exits 77 (skipped) without it or without nft, socat or miniupnpd.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/nat_rig.sh"
source "$here/../support/tunnel_rig.sh"

mode=${1:?usage: port_mapping_on_router.sh upnp|natpmp|backend}
protocol=$mode
[[ $mode == backend ]] && protocol=upnp
probe=${PORT_MAPPING_PROBE:?PORT_MAPPING_PROBE is not set}
skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
command -v nft >/dev/null || skip "nft is not installed (package nftables, in scripts/packages.txt)"
command -v socat >/dev/null || skip "socat is not installed (in scripts/packages.txt)"
miniupnpd=$(command -v miniupnpd || echo /usr/sbin/miniupnpd)
[[ -x $miniupnpd ]] || skip "miniupnpd is not installed (package miniupnpd-nftables)"
if [[ $protocol == upnp ]]; then
    command -v upnpc >/dev/null || skip "upnpc is not installed (package miniupnpc)"
fi

nat_dir=$(mktemp -d /tmp/vantorelle-portmap.XXXXXX)
rig_dir=$nat_dir/rig
mkdir -p "$rig_dir"
cleanup() {
    rig_cleanup
    nat_cleanup
    rm -rf "$nat_dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE
# Whether the router's port forwards hold TEXT. Read whole first: under pipefail, grep -q that
# stops at its match can leave nft writing into a closed pipe and fail the whole pipeline.
router_forwards() {
    local rules
    rules=$(nat_in home nft list chain inet filter prerouting_miniupnpd) || return 2
    grep -qF -- "$1" <<<"$rules"
}
fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$nat_dir"/*.log; do
        [[ -f $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    echo "--- the router's miniupnpd table" >&2
    nat_in home nft list table inet filter >&2 || true
    exit 1
}

nat_setup --lan2 || fail "the rig could not be built"
# miniupnpd maps nothing on a documentation address such as the rig's outside one, so the
# router also holds one that looks public, routed to it from the client's router; nothing here
# leaves the rig's namespaces.
public_ip=192.0.3.20
nat_in home ip addr add "$public_ip/32" dev wan
nat_in crouter ip route add "$public_ip/32" via "$nat_home_public_ip"

# The router's chains for miniupnpd, as Debian's /etc/miniupnpd/nft_init.sh makes them (its
# default names), with the forward chain letting replies and the LAN out.
nat_in home nft -f - <<'NFT' || fail "the router's miniupnpd table could not be made"
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        jump miniupnpd
        ct state established,related accept
        iifname "br0" accept
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
NFT

upnp=no
[[ $protocol == upnp ]] && upnp=yes
cat > "$nat_dir/miniupnpd.conf" <<CONF
ext_ifname=wan
ext_ip=$public_ip
listening_ip=br0
http_port=0
enable_upnp=$upnp
enable_natpmp=yes
secure_mode=yes
system_uptime=yes
lease_file=$nat_dir/miniupnpd.leases
uuid=6c1e9d2a-5b7f-4a0e-9c3d-2f8b1a7e4d60
allow 1024-65535 192.168.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
# A pid file of its own: the default one in /run would keep a second rig's miniupnpd out.
nat_start router home "$miniupnpd" -d -f "$nat_dir/miniupnpd.conf" -P "$nat_dir/miniupnpd.pid"
for _ in $(seq 200); do
    nat_in home cat /proc/net/udp | awk '{ print $2 }' | grep -q ':14E7$' && break
    kill -0 "${nat_pids[router]}" 2>/dev/null || fail "miniupnpd ended"
    sleep 0.05
done

# The backend's host service, as a user starts it: the tunnel on every interface, mapped on the
# router while it runs; from outside, the handshake's refusal of a stranger is what comes back.
if [[ $mode == backend ]]; then
    bin=${VANTORELLE_BIN_DIR:?VANTORELLE_BIN_DIR is not set}
    rig_host_ns=${nat_ns[host]}
    rig_start_backend "$bin/VantorelleBackend.exe" 60703 60704 5432 '*' \
        || fail "the backend did not start"
    rig_start_host alice "correct horse" pair-7731 || fail "the host service did not start"
    rig_wait_line "$rig_dir/backend.log" "port mapping: mapped by UPnP IGD at $public_ip:" \
        "$rig_backend_pid" "the backend said no mapping" || fail "the backend mapped nothing"
    line=$(grep -m1 "port mapping: mapped" "$rig_dir/backend.log")
    external_port=${line##*:}
    stranger() { printf '{"protocol":"stranger"}\n' | nat_in client socat -T 5 - \
        "TCP:$public_ip:$external_port,connect-timeout=5" 2>&1; }
    got=$(stranger) || true
    [[ $got == *'"code":4000'* ]] || fail "from outside, the mapped tunnel port answered '$got'"
    rig_stop_host
    for _ in $(seq 100); do
        router_forwards "$nat_host_ip:60704" || break
        sleep 0.1
    done
    ! router_forwards "$nat_host_ip:60704" || fail "the router still forwards to the host after /host/stop"
    got=$(stranger) || true
    [[ $got != *'"code"'* ]] || fail "the tunnel port is still reached from outside after /host/stop"
    echo "PASS: the host service mapped its tunnel port at $public_ip:$external_port and took it back at stop"
    exit 0
fi

service_port=60704
nat_start listener host socat "TCP-LISTEN:$service_port,fork,reuseaddr" SYSTEM:'echo host reached'
nat_wait_listening host "$service_port" || fail "the host's listener did not start"

# Another machine of the LAN holds the host's port outside: the host must take another one.
if [[ $protocol == upnp ]]; then
    nat_start lan2-listener lan2 socat "TCP-LISTEN:$service_port,fork,reuseaddr" \
        SYSTEM:'echo lan2 reached'
    nat_in lan2 upnpc -e other -a "$nat_lan2_ip" "$service_port" "$service_port" TCP \
        > "$nat_dir/upnpc-lan2.log" 2>&1 || fail "lan2 could not map its port"
fi

# From the client's LAN, behind its own NAT: what comes back from ADDRESS:PORT.
from_outside() {
    nat_in client socat -T 5 - "TCP:$1:$2,connect-timeout=5" < /dev/null 2>&1
}

nat_start host host "$probe" --port "$service_port"
for _ in $(seq 400); do
    grep -q '^mapped' "$nat_dir/host.log" && break
    kill -0 "${nat_pids[host]}" 2>/dev/null || break
    sleep 0.05
done
line=$(grep -m1 '^mapped' "$nat_dir/host.log") || fail "the host reported no mapping"
expected=UPnP\ IGD
[[ $protocol == natpmp ]] && expected=NAT-PMP
[[ $line =~ ^mapped\ by\ $expected\ at\ ${public_ip//./\\.}:([0-9]+)$ ]] \
    || fail "the host reported '$line'"
external_port=${BASH_REMATCH[1]}
if [[ $protocol == upnp ]]; then
    [[ $external_port != "$service_port" ]] || fail "the host took lan2's external port"
    listed=$(nat_in host upnpc -l 2>&1) || fail "upnpc -l failed: $listed"
    grep -Eq "TCP +$external_port->$nat_host_ip:$service_port +'Vantorelle host'" <<< "$listed" \
        || fail "upnpc -l does not list the host's mapping: $listed"
    [[ $(from_outside "$public_ip" "$service_port") == "lan2 reached" ]] \
        || fail "lan2's own mapping no longer works"
fi
router_forwards "th dport $external_port dnat ip to $nat_host_ip:$service_port" \
    || fail "the router holds no forward of $external_port to the host"

got=$(from_outside "$public_ip" "$external_port") || true
[[ $got == "host reached" ]] || fail "the client outside got '$got' from $public_ip:$external_port"

kill -TERM "${nat_pids[host]}"
rc=0
wait "${nat_pids[host]}" || rc=$?
unset 'nat_pids[host]'
[[ $rc -eq 0 ]] && grep -q '^stopped' "$nat_dir/host.log" || fail "the host did not stop ($rc)"
! router_forwards "$nat_host_ip:$service_port" || fail "the router still forwards to the host after its stop"
if [[ $protocol == upnp ]]; then
    listed=$(nat_in host upnpc -l 2>&1) || true
    ! grep -q "Vantorelle host" <<< "$listed" || fail "upnpc -l still lists the host: $listed"
fi
got=$(from_outside "$public_ip" "$external_port") || true
[[ $got != "host reached" ]] || fail "the client outside still reaches the host after its stop"
echo "PASS: the host mapped TCP $service_port at $public_ip:$external_port by $expected, and removed it"
