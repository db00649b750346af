#!/usr/bin/env bash
# Requests per second and p99 latency of GET /host/status on VantorelleBackend.exe under 64
# concurrent keep-alive connections on loopback, next to nginx serving the same reply as a
# static file (the floor). Needs wrk and nginx, bench-only packages that CI does not install:
# they are installed here with apt-get when missing.
#
#   bench/backend/run.sh            (after a build; VANTORELLE_BUILD_DIR picks another build dir)
#   DURATION=30s CONNECTIONS=64 THREADS=2 bench/backend/run.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VANTORELLE_BUILD_DIR:-$root/build}
backend=$build/bin/VantorelleBackend.exe
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
nginx_port=60713

[[ -x "$backend" ]] || { echo "build first: $backend is missing" >&2; exit 1; }
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
if [[ ${#missing[@]} -gt 0 ]]; then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/vantorelle-bench.XXXXXX)
backend_pid=
nginx_pid=
cleanup() {
    [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true
    [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The floor: the same body, a static file, one worker like the backend's one event loop.
mkdir -p "$work"/{www/host,nginx,data}
chmod 755 "$work" "$work/www" "$work/www/host" # nginx's workers run as another user
printf '{"code":2000,"message":"ok","data":{"status":-1}}' > "$work/www/host/status"
chmod 644 "$work/www/host/status"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    keepalive_requests 100000000;
    default_type application/json;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
    }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!

XDG_DATA_HOME=$work/data "$backend" > "$work/backend.log" 2>&1 &
backend_pid=$!

wait_for() {
    for _ in $(seq 100); do
        curl -fs -o /dev/null "$1" && return 0
        sleep 0.1
    done
    echo "no answer from $1" >&2
    cat "$work/backend.log" >&2
    exit 1
}
wait_for http://127.0.0.1:60703/host/status
wait_for http://127.0.0.1:$nginx_port/host/status

run() { # name url [threads connections]
    local out
    out=$(wrk -t"${3:-$threads}" -c"${4:-$connections}" -d"$duration" --latency "$2")
    echo "$out" > "$work/$1.wrk"
    local rps p50 p99 errors
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
    printf '%-26s %12s %10s %10s  %s\n' "$1" "$rps" "$p50" "$p99" "${errors:-none}"
}

echo "GET /host/status, $threads wrk threads, $duration each, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-26s %12s %10s %10s  %s\n' "server" "requests/s" "p50" "p99" "errors"
run "backend, $connections connections" http://127.0.0.1:60703/host/status
run "nginx, $connections connections" http://127.0.0.1:$nginx_port/host/status
# With 64 connections in a closed loop the latency is mostly queueing (64 / throughput), for
# nginx as much as for the backend; one connection shows the time of a request itself.
run "backend, 1 connection" http://127.0.0.1:60703/host/status 1 1
run "nginx, 1 connection" http://127.0.0.1:$nginx_port/host/status 1 1
