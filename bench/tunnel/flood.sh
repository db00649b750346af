#!/usr/bin/env bash
# The real backend's tunnel against a hostile network, in two parts:
#   speed: the host under a flood of tunnel hellos (each one a challenge to make, with its group
#     arithmetic): the control API's answer times (GET /host/status every 10 ms on loopback, open
#     loop), a genuine client's handshake time (one every 250 ms, from an address of its own)
#     and the backend's processor time, with no flood, with RATE (255) hellos a second from
#     many addresses of one /64, and with as many from a /48 each. Goals: under either flood
#     the control API's p99 under 20 ms and every genuine handshake within 1 s.
#   attacks: what an attacker gets against the default limits: 30 wrong codes at once from 6
#     addresses of one /64; 512 open handshakes from 9 addresses of one /64 with a genuine client
#     from the next /64; the guessing budget spent with 30 wrong codes at once, 120 more wrong
#     proofs 2 s later and a genuine client's answer time, by one /64, by one /48 and by 90
#     networks of their own.
#
# It runs in network and PID namespaces of its own (root: it routes local IPv6 prefixes to lo
# and binds addresses of them), after a build (VANTORELLE_BUILD_DIR picks another build dir).
#
#   bench/tunnel/flood.sh [speed|attacks|all]
#   RATE=255 DURATION=15 ROUNDS=3 BEFORE=/path/to/older/VantorelleBackend.exe bench/tunnel/flood.sh
#   BACKEND_CPUS=0 bench/tunnel/flood.sh     (the backend on one core, its threads too)
#
# BEFORE runs an older build through the same phases, the two taking turns in each of ROUNDS
# rounds (the attacks once each); the medians over the rounds follow.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VANTORELLE_BUILD_DIR:-$root/build}
backend=$build/bin/VantorelleBackend.exe
tool=$build/bench/bin/tunnel_flood
before=${BEFORE:-}
rate=${RATE:-255}
duration=${DURATION:-15}
rounds=${ROUNDS:-1}
backend_cpus=${BACKEND_CPUS:-} # taskset's list, to see the backend on fewer cores
control_port=61723
tunnel_port=61724
target_port=61725

part=${1:-speed}
[[ $part == --inner ]] && part=${2:-speed}
[[ $part =~ ^(speed|attacks|all)$ ]] || { echo "usage: $0 [speed|attacks|all]" >&2; exit 2; }
if [[ ${1:-} != --inner ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "run it as root: it needs a network namespace of its own" >&2; exit 1; }
    [[ -x $backend && -x $tool ]] || { echo "build first: $backend or $tool is missing" >&2; exit 1; }
    [[ -z $before || -x $before ]] || { echo "BEFORE=$before is not an executable" >&2; exit 1; }
    exec unshare --net --pid --fork --mount-proc "${BASH_SOURCE[0]}" --inner "$part"
fi

ip link set lo up
sysctl -qw net.ipv6.ip_nonlocal_bind=1
ip -6 route add local fd10:0:0:1::/64 dev lo # the flood and the guesses from one /64
ip -6 route add local fd10:0:0:2::/64 dev lo # its neighbour
ip -6 route add local fd11::/48 dev lo # many /64s of one /48
ip -6 route add local fd20::/16 dev lo # the flood and the budget's spenders from a /48 each
ip -6 route add local fd21::/16 dev lo # the waiting proofs, from a /48 each
ip -6 addr add fd30::1/128 dev lo nodad # the genuine client

source "$root/tests/support/tunnel_rig.sh"
rig_dir=$(mktemp -d /tmp/vantorelle-flood-bench.XXXXXX)
trap rig_cleanup EXIT
account=bench
password="bench password"
code=bench-pairing-code
results=$rig_dir/results

cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
loop_ticks() { cpu_ticks "$1/task/$1"; } # its main thread's: the event loop's
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

phase() { # backend-label phase-label [flood pattern]
    local flood_pid="" ticks0 ticks1 loop0 loop1 genuine_pid hz
    hz=$(getconf CLK_TCK)
    : >"$rig_dir/flood.out"
    if [[ -n ${3:-} ]]; then
        "$tool" flood --port "$tunnel_port" --rate "$rate" --from "$3" --seconds $((duration + 2)) \
            >"$rig_dir/flood.out" &
        flood_pid=$!
        sleep 1
    fi
    ticks0=$(cpu_ticks "$rig_backend_pid")
    loop0=$(loop_ticks "$rig_backend_pid")
    VANTORELLE_PAIRING_CODE=$code "$tool" genuine --port "$tunnel_port" --from fd30::1 \
        --peer "$account" --every-ms 250 --seconds "$duration" --target-port "$target_port" \
        >"$rig_dir/genuine.out" &
    genuine_pid=$!
    VANTORELLE_CONTROL_SECRET=$rig_secret "$tool" control --port "$control_port" --every-ms 10 \
        --seconds "$duration" >"$rig_dir/control.out"
    wait "$genuine_pid"
    ticks1=$(cpu_ticks "$rig_backend_pid")
    loop1=$(loop_ticks "$rig_backend_pid")
    [[ -z $flood_pid ]] || wait "$flood_pid"
    local cpu loop
    cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v s="$duration" 'BEGIN { printf "%.0f", 100 * t / hz / s }')
    loop=$(awk -v t=$((loop1 - loop0)) -v hz="$hz" -v s="$duration" 'BEGIN { printf "%.0f", 100 * t / hz / s }')
    local c=$rig_dir/control.out g=$rig_dir/genuine.out f=$rig_dir/flood.out
    printf '%-8s %-20s %8s %8s %8s %6s %8s %8s %8s %5s %8s %8s %5s %5s\n' "$1" "$2" \
        "$(value control-ms-p50 "$c")" "$(value control-ms-p99 "$c")" "$(value control-ms-max "$c")" \
        "$(value handshakes "$g")" "$(value handshake-ms-p50 "$g")" "$(value handshake-ms-p99 "$g")" \
        "$(value handshake-ms-max "$g")" "$(($(value handshake-failures "$g") + $(value handshake-unfinished "$g")))" \
        "$(value flood-challenged "$f")" "$(value flood-refused "$f")" "$cpu" "$loop"
    grep -h last-failure "$g" >&2 || true
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1, $2" "$(value control-ms-p50 "$c")" "$(value control-ms-p99 "$c")" \
        "$(value handshake-ms-max "$g")" "$cpu" "$loop" >>"$results"
}

start_backend() { # exe
    cp "$1" "$rig_dir/VantorelleBackend-flood" # under another name, as in bench/tunnel/run.sh
    rig_start_backend "$rig_dir/VantorelleBackend-flood" "$control_port" "$tunnel_port" "$target_port" '*'
    [[ -z $backend_cpus ]] || taskset -acp "$backend_cpus" "$rig_backend_pid" >/dev/null
    rig_start_host "$account" "$password" "$code"
}
stop_backend() {
    kill "$rig_backend_pid"
    wait "$rig_backend_pid" 2>/dev/null || true
    rig_backend_pid=
}

run_backend() { # label exe
    start_backend "$2"
    phase "$1" "no flood"
    phase "$1" "flood, one /64" "fd10:0:0:1::%1"
    phase "$1" "flood, a /48 each" "fd20:%1::1"
    stop_backend
}

attacks() { # label exe
    local out=$rig_dir/attack
    echo "== $1"
    start_backend "$2"
    "$tool" guess --port "$tunnel_port" --peer "$account" --from "fd10:0:0:1::%1" --count 30 \
        --per-address 5 --seconds 90 >"$out.1"
    echo "30 wrong codes at once from 6 addresses of one /64 (5 each): $(paste -sd ' ' "$out.1")"
    stop_backend

    start_backend "$2"
    "$tool" hold --port "$tunnel_port" --from "fd10:0:0:1::%1" --count 512 --addresses 9 \
        --seconds 4 >"$out.2" &
    local hold_pid=$!
    sleep 2
    VANTORELLE_PAIRING_CODE=$code "$tool" genuine --port "$tunnel_port" --from fd10:0:0:2::1 \
        --peer "$account" --every-ms 100000 --seconds 1 --until-done --target-port "$target_port" \
        >"$out.2g"
    wait "$hold_pid"
    echo "512 open handshakes from 9 addresses of one /64: $(paste -sd ' ' "$out.2");" \
        "a genuine client from the next /64: $(grep -E 'handshakes|max|failure' "$out.2g" | paste -sd ' ')"
    stop_backend

    # The budget spent, more wrong proofs queued behind it, then a genuine client's proof: by
    # one /64, by many /64s of one /48, and by 90 networks of their own.
    local spend queue variant
    for variant in "one /64|fd10:0:0:1::%1|fd10:0:0:1::1:%1" "one /48|fd11:0:0:%1::1|fd11:0:0:a%1::1" \
        "90 /48s|fd20:%1::1|fd21:%1::1"; do
        IFS='|' read -r variant spend queue <<<"$variant"
        start_backend "$2"
        "$tool" guess --port "$tunnel_port" --peer "$account" --from "$spend" --count 30 \
            --seconds 100 >"$out.3a" &
        local spend_pid=$!
        sleep 2
        "$tool" guess --port "$tunnel_port" --peer "$account" --from "$queue" --count 120 \
            --per-address 2 --seconds 100 >"$out.3b" &
        local queue_pid=$!
        sleep 2
        VANTORELLE_PAIRING_CODE=$code "$tool" genuine --port "$tunnel_port" --from fd30::1 \
            --peer "$account" --every-ms 100000 --seconds 1 --until-done --target-port "$target_port" \
            >"$out.3g"
        wait "$spend_pid" "$queue_pid"
        echo "$variant: 30 wrong codes at once: $(paste -sd ' ' "$out.3a")"
        echo "  2 s later 120 more: $(paste -sd ' ' "$out.3b")"
        echo "  2 s later a genuine client's correct proof: $(grep -E 'handshakes|max|failure' "$out.3g" | paste -sd ' ')"
        stop_backend
    done
}

if [[ $part == attacks || $part == all ]]; then
    attacks after "$backend"
    [[ -z $before ]] || attacks before "$before"
    [[ $part == all ]] || exit 0
fi

echo "$rate hellos a second for ${duration} s a phase, $rounds round(s), $(nproc) cores${backend_cpus:+ (the backend on $backend_cpus)}, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-8s %-20s %8s %8s %8s %6s %8s %8s %8s %5s %8s %8s %5s %5s\n' backend phase "ctl p50" "ctl p99" \
    "ctl max" hs "hs p50" "hs p99" "hs max" "fail" "flood ch" "flood rf" "cpu%" "loop%"
for round in $(seq "$rounds"); do
    [[ $rounds -eq 1 ]] || echo "round $round"
    run_backend after "$backend"
    [[ -z $before ]] || run_backend before "$before"
done
if [[ $rounds -gt 1 ]]; then
    echo
    echo "medians over $rounds rounds (ms; cpu in % of a core, loop% its event loop's thread)"
    printf '%-30s %8s %8s %8s %5s %5s\n' "" "ctl p50" "ctl p99" "hs max" "cpu%" "loop%"
    awk -F'\t' '
        { n[$1]++; for (f = 2; f <= 6; f++) v[$1, f, n[$1]] = $f; if (!($1 in seen)) { seen[$1]; order[++k] = $1 } }
        function median(name, f, count,   i, j, t, a) {
            for (i = 1; i <= count; i++) a[i] = v[name, f, i] + 0
            for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return count % 2 ? a[(count + 1) / 2] : (a[count / 2] + a[count / 2 + 1]) / 2
        }
        END { for (i = 1; i <= k; i++) { name = order[i]
            printf "%-30s %8.1f %8.1f %8.1f %5.0f %5.0f\n", name, median(name, 2, n[name]), median(name, 3, n[name]), median(name, 4, n[name]), median(name, 5, n[name]), median(name, 6, n[name]) } }' "$results"
fi
