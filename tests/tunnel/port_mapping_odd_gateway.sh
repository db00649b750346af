#!/usr/bin/env bash
# The host's port mapping on the NAT rig behind a home router that has no UPnP IGD and whose
# NAT-PMP port is, by KIND:
#   closed            not served (the router answers "port unreachable")
#   silent            read and never answered
#   other-port        answered with a mapping of another internal port than ours
#   private-outside   answered correctly, with a private outside address
# The first two must read as no gateway at all, the third as no mapping, the last as a mapping
# with a note about the address. A small scripted gateway stands in for routers that answer so.
# Needs root (namespaces); exits 77 (skipped) without it or without nft or python3.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/nat_rig.sh"

kind=${1:?usage: port_mapping_odd_gateway.sh closed|silent|other-port|private-outside}
probe=${PORT_MAPPING_PROBE:?PORT_MAPPING_PROBE is not set}
skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
command -v nft >/dev/null || skip "nft is not installed (package nftables, in scripts/packages.txt)"
python=$(command -v python3) || skip "python3 is not installed"

nat_begin portmap-odd
fail() { nat_fail "$@"; }

nat_setup || fail "the rig could not be built"

# The gateway: RFC 6886's two answers, each bent as KIND says.
cat > "$nat_dir/gateway.py" <<'PY'
import socket, struct, sys
kind = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.1.1", 5351))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(64)
    if kind == "silent":
        continue
    if data[:2] == b"\x00\x00":
        outside = "10.0.0.1" if kind == "private-outside" else "192.0.3.20"
        s.sendto(struct.pack("!BBHI4s", 0, 128, 0, 7, socket.inet_aton(outside)), peer)
    elif len(data) == 12 and data[:2] == b"\x00\x02":
        internal, external, lifetime = struct.unpack("!HHI", data[4:12])
        if kind == "other-port":
            internal += 1
        s.sendto(struct.pack("!BBHIHHI", 0, 130, 0, 7, internal, external or internal,
                             lifetime), peer)
PY
if [[ $kind != closed ]]; then
    nat_start gateway home "$python" "$nat_dir/gateway.py" "$kind"
    for _ in $(seq 200); do
        grep -q '^listening' "$nat_dir/gateway.log" && break
        kill -0 "${nat_pids[gateway]}" 2>/dev/null || fail "the scripted gateway ended"
        sleep 0.05
    done
fi

nat_start host host "$probe" --port 60704
for _ in $(seq 400); do
    grep -Eq '^(mapped|no port mapping)' "$nat_dir/host.log" && break
    kill -0 "${nat_pids[host]}" 2>/dev/null || break
    sleep 0.05
done
line=$(grep -Em1 '^(mapped|no port mapping)' "$nat_dir/host.log") || fail "the host reported nothing"
case $kind in
closed | silent) expected="no port mapping: no UPnP IGD or NAT-PMP gateway answered" ;;
other-port)
    expected="no port mapping: UPnP IGD: no UPnP IGD answered; NAT-PMP: the NAT-PMP gateway's answer does not fit the request"
    ;;
private-outside)
    expected="mapped by NAT-PMP at 10.0.0.1:60704 (the router's outside address 10.0.0.1 is not public: another NAT is likely in front of it)"
    ;;
*) fail "unknown kind $kind" ;;
esac
[[ $line == "$expected" ]] || fail "the host reported '$line', not '$expected'"

kill -TERM "${nat_pids[host]}"
rc=0
wait "${nat_pids[host]}" || rc=$?
unset 'nat_pids[host]'
[[ $rc -eq 0 ]] && grep -q '^stopped' "$nat_dir/host.log" || fail "the host did not stop ($rc)"
echo "PASS: a gateway whose NAT-PMP is $kind: '$line'"
