# A small internet in network namespaces, for tests and benchmarks of hosts and clients behind
# NATs. Source it; it defines functions only. Needs root, iproute2 and nft (nftables).
#
#   inet      the "internet": a bridge, 203.0.113.1/24 (no forwarding: nothing goes further)
#   relay     203.0.113.10 on the internet (a test runs its relay and broker there)
#   cgnat     optional: 203.0.113.30 outside, 100.64.0.1/10 towards the home router, masquerade
#   home      the home router: 203.0.113.20 outside (100.64.0.2/10 behind the CGNAT),
#             192.168.1.1/24 inside, masquerade, optional forward of TCP 60704 to the host
#   host      192.168.1.20 behind home; lan2 (optional) 192.168.1.30 beside it
#   crouter   the client's router: 203.0.113.40 outside, 192.168.2.1/24 inside, masquerade
#             or masquerade fully-random (which maps every connection to a random port, as a
#             symmetric NAT does)
#   client    192.168.2.20 behind crouter
#
# Routers keep state: from outside, only replies and forwarded ports get in.
#
#   nat_begin NAME                  the rig's folder (nat_dir), everything gone at exit
#   nat_fail WHY...                 says it, shows the rig's logs, exits 1
#   nat_setup [--cgnat] [--lan2] [--fully-random] [--forward]
#   nat_in host CMD...              run CMD in a machine's namespace
#   nat_start NAME MACHINE CMD...   a daemon there, log in $nat_dir/NAME.log
#   nat_stop NAME
#
# Links are veth pairs; nat_link_hook, when set to a function name, is called instead of
# making a pair as `HOOK NS_A IF_A NS_B IF_B` (bench/relay uses it to add delay on a link).

nat_dir=
nat_tag=
nat_machines=(inet relay home host client crouter)
declare -A nat_ns=()
declare -A nat_pids=()
nat_link_hook=
nat_with_cgnat=0
nat_with_lan2=0
nat_fully_random=0

nat_relay_ip=203.0.113.10
nat_home_public_ip=203.0.113.20
nat_cgnat_public_ip=203.0.113.30
nat_client_public_ip=203.0.113.40
nat_host_ip=192.168.1.20
nat_lan2_ip=192.168.1.30
nat_client_ip=192.168.2.20
nat_forward_port=60704

# nat_in MACHINE CMD...
nat_in() {
    local ns=${nat_ns[$1]:?unknown machine $1}
    shift
    ip netns exec "$ns" "$@"
}

# The address the world sees for the host's connections: the CGNAT's when there is one.
nat_host_public_ip() {
    if ((nat_with_cgnat)); then echo "$nat_cgnat_public_ip"; else echo "$nat_home_public_ip"; fi
}

nat_link() { # NS_A IF_A NS_B IF_B
    if [[ -n $nat_link_hook ]]; then
        "$nat_link_hook" "$@"
    else
        ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
    fi
    ip -n "$1" link set "$2" up
    ip -n "$3" link set "$4" up
}

# Joins MACHINE to the internet's bridge with ADDRESS/24 on its interface "wan".
nat_join_inet() {
    local ns=${nat_ns[$1]}
    nat_link "$ns" wan "${nat_ns[inet]}" "p-$1"
    ip -n "${nat_ns[inet]}" link set "p-$1" master br0
    ip -n "$ns" addr add "$2/24" dev wan
    ip -n "$ns" route add default via 203.0.113.1
}

# nat_router MACHINE LAN_ADDRESS/PREFIX [fully-random]: forwarding, masquerade out of "wan",
# and a stateful filter that lets in from "wan" only replies and DNATed connections.
nat_router() {
    local ns=${nat_ns[$1]} random=
    [[ ${3:-} == fully-random ]] && random=" fully-random"
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$ns" nft -f - <<EOF
table ip nat {
    chain prerouting { type nat hook prerouting priority dstnat; }
    chain postrouting {
        type nat hook postrouting priority srcnat;
        oifname "wan" masquerade$random
    }
}
table ip filter {
    chain forward {
        type filter hook forward priority filter; policy drop;
        ct state established,related accept
        iifname "wan" ct status dnat accept
        iifname != "wan" accept
    }
}
EOF
}

# nat_setup [--cgnat] [--lan2] [--fully-random] [--forward]
nat_setup() {
    local arg forward=0
    for arg in "$@"; do
        case $arg in
        --cgnat) nat_with_cgnat=1 ;;
        --lan2) nat_with_lan2=1 ;;
        --fully-random) nat_fully_random=1 ;;
        --forward) forward=1 ;;
        *) echo "nat_setup: unknown option $arg" >&2; return 1 ;;
        esac
    done
    [[ -n $nat_dir ]] || { echo "nat_setup: nat_dir is not set" >&2; return 1; }
    ((nat_with_cgnat)) && nat_machines+=(cgnat)
    ((nat_with_lan2)) && nat_machines+=(lan2)
    nat_tag=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    local m
    for m in "${nat_machines[@]}"; do
        nat_ns[$m]=vnat-$nat_tag-$m
        ip netns add "${nat_ns[$m]}"
        ip -n "${nat_ns[$m]}" link set lo up
    done

    local inet=${nat_ns[inet]}
    ip -n "$inet" link add br0 type bridge
    ip -n "$inet" addr add 203.0.113.1/24 dev br0
    ip -n "$inet" link set br0 up
    nat_join_inet relay "$nat_relay_ip"
    nat_join_inet crouter "$nat_client_public_ip"

    if ((nat_with_cgnat)); then
        nat_join_inet cgnat "$nat_cgnat_public_ip"
        nat_link "${nat_ns[cgnat]}" lan "${nat_ns[home]}" wan
        ip -n "${nat_ns[cgnat]}" addr add 100.64.0.1/10 dev lan
        ip -n "${nat_ns[home]}" addr add 100.64.0.2/10 dev wan
        ip -n "${nat_ns[home]}" route add default via 100.64.0.1
        nat_router cgnat 100.64.0.1/10
    else
        nat_join_inet home "$nat_home_public_ip"
    fi

    # The home LAN is a bridge in the router, so that its machines reach each other too.
    local home=${nat_ns[home]}
    ip -n "$home" link add br0 type bridge
    ip -n "$home" addr add 192.168.1.1/24 dev br0
    ip -n "$home" link set br0 up
    nat_lan_machine host "$nat_host_ip" home 192.168.1.1
    ((nat_with_lan2)) && nat_lan_machine lan2 "$nat_lan2_ip" home 192.168.1.1
    nat_router home 192.168.1.1/24

    local crouter=${nat_ns[crouter]}
    ip -n "$crouter" link add br0 type bridge
    ip -n "$crouter" addr add 192.168.2.1/24 dev br0
    ip -n "$crouter" link set br0 up
    nat_lan_machine client "$nat_client_ip" crouter 192.168.2.1
    if ((nat_fully_random)); then
        nat_router crouter 192.168.2.1/24 fully-random
    else
        nat_router crouter 192.168.2.1/24
    fi
    ((forward)) && nat_forward_on
    return 0
}

# nat_lan_machine MACHINE ADDRESS ROUTER GATEWAY: MACHINE's "eth0" on ROUTER's LAN bridge.
nat_lan_machine() {
    local ns=${nat_ns[$1]} router=${nat_ns[$3]}
    nat_link "$ns" eth0 "$router" "p-$1"
    ip -n "$router" link set "p-$1" master br0
    ip -n "$ns" addr add "$2/24" dev eth0
    ip -n "$ns" route add default via "$4"
}

# The home router forwards TCP $nat_forward_port arriving on its outside to the host. Behind a
# CGNAT that is the home router's own outside (100.64.0.2): the world still cannot reach it.
nat_forward_on() {
    nat_in home nft add rule ip nat prerouting iifname wan tcp dport "$nat_forward_port" \
        dnat to "$nat_host_ip:$nat_forward_port" comment '"forward"'
}

nat_forward_off() {
    local handle
    handle=$(nat_in home nft -a list chain ip nat prerouting | sed -n 's/.*"forward".*# handle \([0-9]*\).*/\1/p')
    [[ -z $handle ]] || nat_in home nft delete rule ip nat prerouting handle "$handle"
}

# nat_start NAME MACHINE CMD...: CMD in MACHINE's namespace in the background, its output in
# $nat_dir/NAME.log, its pid in nat_pids[NAME] (ip netns exec execs it: the pid is CMD's).
nat_start() {
    local name=$1 machine=$2
    shift 2
    ip netns exec "${nat_ns[$machine]:?unknown machine $machine}" "$@" \
        > "$nat_dir/$name.log" 2>&1 < /dev/null &
    nat_pids[$name]=$!
}

nat_stop() {
    local pid=${nat_pids[$1]:-}
    [[ -n $pid ]] || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "nat_pids[$1]"
}

# nat_wait_listening MACHINE PORT: returns once something listens on TCP PORT there (10 s at
# most).
nat_wait_listening() {
    local _ hex
    hex=$(printf ':%04X ' "$2")
    for _ in $(seq 200); do
        nat_in "$1" cat /proc/net/tcp /proc/net/tcp6 | awk '$4 == "0A" { print $2 " " }' \
            | grep -q "$hex" && return 0
        sleep 0.05
    done
    echo "nothing listens on port $2 in $1" >&2
    return 1
}

# Ends the daemons the rig started, by pid, then every namespace it made (their interfaces go
# with them).
nat_cleanup() {
    local name m
    for name in "${!nat_pids[@]}"; do
        nat_stop "$name"
    done
    for m in "${!nat_ns[@]}"; do
        ip netns del "${nat_ns[$m]}" 2>/dev/null || true
    done
    nat_ns=()
    return 0
}

# nat_coturn_conf FILE DIR [LINE...]: a coturn configuration for the relay machine as an operator
# hardens it: TCP allocations only, long-term credentials, no private peers and no peer but the
# relay's own address (a client's relayed connections come from there), its state in DIR. The
# LINEs add to it (realm=, user=NAME:PASSWORD, no-tls or a certificate, more allowed peers).
nat_coturn_conf() {
    local file=$1 dir=$2
    shift 2
    (
        umask 077
        cat > "$file" <<CONF
listening-ip=$nat_relay_ip
relay-ip=$nat_relay_ip
lt-cred-mech
fingerprint
no-udp
no-dtls
no-cli
no-multicast-peers
denied-peer-ip=0.0.0.0-255.255.255.255
allowed-peer-ip=$nat_relay_ip
userdb=$dir/turndb
pidfile=$dir/turn.pid
simple-log
CONF
        printf '%s\n' "$@" >> "$file"
    )
}

# nat_begin NAME: the rig's folder /tmp/vantorelle-NAME.*, removed with the namespaces at exit; a
# signal ends the script through exit, so that they go with it.
nat_begin() {
    nat_dir=$(mktemp -d "/tmp/vantorelle-$1.XXXXXX")
    trap 'nat_cleanup; rm -rf "$nat_dir"' EXIT
    trap 'exit 1' INT TERM HUP PIPE
}

# nat_fail WHY...: says it, shows every log of the rig's folder and ends the script.
nat_fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$nat_dir"/*.log; do
        [[ -f $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    exit 1
}
