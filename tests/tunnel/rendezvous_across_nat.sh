#!/usr/bin/env bash
# The rendezvous across the NAT rig: mosquitto on the relay machine, set up as README's operator
# recipe says (hosts log in and write, clients read without a login); a host behind its home
# router and a CGNAT publishes its record for an account, and a client behind a fully-random NAT
# finds it: the host's LAN address as its direct candidate, the relayed address as given. The
# broker sees both from their routers' public addresses and never the account in the clear; once
# the host withdraws, the client finds no record.
# Needs root (namespaces); exits 77 (skipped) without it or without nft, socat or mosquitto.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/nat_rig.sh"

probe=${RENDEZVOUS_PROBE:?RENDEZVOUS_PROBE is not set}
skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
command -v nft >/dev/null || skip "nft is not installed (package nftables, in scripts/packages.txt)"
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[[ -x $mosquitto ]] && command -v mosquitto_passwd >/dev/null && command -v mosquitto_sub >/dev/null \
    || skip "mosquitto is not installed (packages mosquitto, mosquitto-clients)"

nat_begin rendezvous
chmod 755 "$nat_dir"
fail() { nat_fail "$@"; }

nat_setup --cgnat --fully-random || fail "the rig could not be built"
broker=mqtt://$nat_relay_ip:1883
account='alice/#'
relayed=$nat_relay_ip:49152

# The operator's broker; its password file hashed in place by mosquitto_passwd -U.
(umask 077 && printf 'host1:%s\n' "host password $RANDOM" > "$nat_dir/passwords" \
    && sed 's/^host1://' "$nat_dir/passwords" | tr -d '\n' > "$nat_dir/host1.password")
mosquitto_passwd -U "$nat_dir/passwords" || fail "mosquitto_passwd failed"
printf '%s\n' 'topic read vantorelle/v1/host/#' 'user host1' 'topic readwrite vantorelle/v1/host/#' \
    > "$nat_dir/acl"
printf '%s\n' "per_listener_settings false" "persistence false" "user root" "log_dest stderr" \
    "log_type error" "log_type warning" "log_type notice" "log_type information" \
    "listener 1883 $nat_relay_ip" "allow_anonymous true" "password_file $nat_dir/passwords" \
    "acl_file $nat_dir/acl" > "$nat_dir/mosquitto.conf"
nat_start broker relay "$mosquitto" -c "$nat_dir/mosquitto.conf"
nat_wait_listening relay 1883 || fail "mosquitto did not start"

nat_start host host "$probe" publish --broker "$broker" --account "$account" --port 60704 \
    --relayed "$relayed" --user host1 --password-file "$nat_dir/host1.password"
for _ in $(seq 200); do
    grep -q '^published' "$nat_dir/host.log" && break
    kill -0 "${nat_pids[host]}" 2>/dev/null || break
    sleep 0.05
done
grep -q '^published' "$nat_dir/host.log" || fail "the host did not publish"

got=$(nat_in client "$probe" lookup --broker "$broker" --account "$account") \
    || fail "the client's lookup failed: $got"
[[ $got =~ ^found\ \{\"v\":1,\"relayed\":\"$relayed\",\"direct\":\[\"$nat_host_ip:60704\"\],\"expires\":[0-9]+\}$ ]] \
    || fail "the client found '$got'"

# The broker saw both from their routers' public addresses.
host_public=$(nat_host_public_ip)
grep -q "New client connected from $host_public:[0-9]* as vantorelle-host-" "$nat_dir/broker.log" \
    || fail "the broker did not see the host from $host_public"
grep -q "New client connected from $nat_client_public_ip:[0-9]* as vantorelle-lookup-" \
    "$nat_dir/broker.log" || fail "the broker did not see the client from $nat_client_public_ip"

# What any reader of the broker sees: a digest for a topic, no account.
seen=$(nat_in client mosquitto_sub -h "$nat_relay_ip" -t 'vantorelle/v1/host/#' -v -C 1 -W 5) \
    || fail "mosquitto_sub read nothing"
[[ $seen =~ ^vantorelle/v1/host/[0-9a-f]{64}\  ]] || fail "the record's topic is '$seen'"
[[ $seen != *alice* ]] || fail "the account stands on the broker: '$seen'"
! grep -q alice "$nat_dir/broker.log" || fail "the broker logged the account"
! grep -qF "$(cat "$nat_dir/host1.password")" "$nat_dir/host.log" "$nat_dir/broker.log" \
    || fail "the password was logged"

# Anonymous clients may read, not write.
rc=0
nat_in client "$probe" lookup --broker "$broker" --account bob > /dev/null || rc=$?
[[ $rc -eq 3 ]] || fail "a lookup of an account nobody published exited with $rc, not 3"

kill -TERM "${nat_pids[host]}"
rc=0
wait "${nat_pids[host]}" || rc=$?
unset 'nat_pids[host]'
[[ $rc -eq 0 ]] && grep -q '^withdrawn' "$nat_dir/host.log" || fail "the host did not withdraw ($rc)"
rc=0
got=$(nat_in client "$probe" lookup --broker "$broker" --account "$account") || rc=$?
[[ $rc -eq 3 ]] || fail "after the withdrawal the client got '$got' ($rc)"
echo "PASS: rendezvous across a CGNAT and a fully-random NAT: the client found $nat_host_ip and $relayed"
