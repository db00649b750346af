#!/usr/bin/env bash
# Requests per second and p99 latency of GET /host/status on VantorelleBackend.exe under 64
# concurrent keep-alive connections on loopback, next to nginx serving the same reply as a
# static file (the floor), plainly and over TLS as the backend speaks. Every request carries the
# control secret, as the app's do. Needs wrk and nginx, bench-only packages that CI does not
# install: they are installed here with apt-get when missing.
#
#   bench/backend/run.sh            (after a build; VANTORELLE_BUILD_DIR picks another build dir)
#   DURATION=30s CONNECTIONS=64 THREADS=2 bench/backend/run.sh
#   BEFORE=/path/to/older/VantorelleBackend.exe ROUNDS=5 bench/backend/run.sh
#
# BEFORE runs an older build beside it (on port 60723; it gets the same requests, secret
# included, which it ignores if it predates the check; over TLS when it writes a control.pem,
# else plainly), the two taking turns in each of ROUNDS rounds so that a busy machine weighs on
# both alike; the medians follow the rounds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VANTORELLE_BUILD_DIR:-$root/build}
backend=$build/bin/VantorelleBackend.exe
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
nginx_port=60713
nginx_tls_port=60714
before=${BEFORE:-}
before_port=60723
rounds=${ROUNDS:-1}

[[ -x "$backend" ]] || { echo "build first: $backend is missing" >&2; exit 1; }
[[ -z "$before" || -x "$before" ]] || { echo "BEFORE=$before is not an executable" >&2; exit 1; }
. "$root/bench/lib/tools.sh"
bench_install_load_tools
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/vantorelle-bench.XXXXXX)
backend_pid=
before_pid=
nginx_pid=
cleanup() {
    [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true
    [[ -n "$before_pid" ]] && kill "$before_pid" 2>/dev/null && wait "$before_pid" 2>/dev/null || true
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
    server {
        listen 127.0.0.1:$nginx_tls_port ssl;
        ssl_protocols TLSv1.3;
        ssl_certificate $work/nginx/tls.pem;
        ssl_certificate_key $work/nginx/tls.key;
        root $work/www;
    }
}
CONF
# The same kind of key and certificate as the backend's: P-256, self-signed for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/nginx/tls.key" -out "$work/nginx/tls.pem" \
    2>/dev/null
"$nginx_bin" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!

# The secret as the app hands it over: in the environment.
secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
auth="Authorization: Bearer $secret"
mkdir -p "$work"/{runtime,runtime-before,data-before}
chmod 700 "$work/runtime" "$work/runtime-before"
XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime VANTORELLE_CONTROL_SECRET=$secret \
    "$backend" > "$work/backend.log" 2>&1 &
backend_pid=$!
if [[ -n "$before" ]]; then
    XDG_DATA_HOME=$work/data-before XDG_RUNTIME_DIR=$work/runtime-before \
        VANTORELLE_BACKEND_PORT=$before_port VANTORELLE_CONTROL_SECRET=$secret "$before" \
        > "$work/before.log" 2>&1 &
    before_pid=$!
fi

wait_for() { # url [curl args...]
    for _ in $(seq 100); do
        curl -fs -o /dev/null -H "$auth" "${@:2}" "$1" && return 0
        sleep 0.1
    done
    echo "no answer from $1" >&2
    cat "$work"/*.log >&2
    exit 1
}
# Each backend's certificate lies beside its token once its port is its own.
until [[ -s $work/runtime/VantorelleBackend/control.token ]]; do sleep 0.1; done
wait_for https://127.0.0.1:60703/host/status --cacert "$work/runtime/VantorelleBackend/control.pem"
before_url=
if [[ -n "$before" ]]; then
    until [[ -s $work/runtime-before/VantorelleBackend/control.token ]]; do sleep 0.1; done
    if [[ -s $work/runtime-before/VantorelleBackend/control.pem ]]; then
        before_url=https://127.0.0.1:$before_port/host/status
        wait_for "$before_url" --cacert "$work/runtime-before/VantorelleBackend/control.pem"
    else
        before_url=http://127.0.0.1:$before_port/host/status
        wait_for "$before_url"
    fi
fi
wait_for http://127.0.0.1:$nginx_port/host/status
wait_for https://127.0.0.1:$nginx_tls_port/host/status --cacert "$work/nginx/tls.pem"

# wrk's latency in ms, whatever unit it printed.
to_ms() {
    awk '{ v = $1; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
           else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.2f", v }' <<<"$1"
}
results=$work/results
run() { # name url [threads connections]
    local out
    out=$(wrk -t"${3:-$threads}" -c"${4:-$connections}" -d"$duration" --latency -H "$auth" "$2")
    echo "$out" >> "$work/$1.wrk"
    local rps p50 p99 errors
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
    printf '%-30s %12s %10s %10s  %s\n' "$1" "$rps" "$p50" "$p99" "${errors:-none}"
    printf '%s\t%s\t%s\n' "$1" "$rps" "$(to_ms "$p99")" >> "$results"
}

echo "GET /host/status with the control secret, $threads wrk threads, $duration each, $rounds round(s), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-30s %12s %10s %10s  %s\n' "server" "requests/s" "p50" "p99" "errors"
for round in $(seq "$rounds"); do
    [[ $rounds -eq 1 ]] || echo "round $round"
    run "backend, $connections connections" https://127.0.0.1:60703/host/status
    [[ -z "$before" ]] || run "before, $connections connections" "$before_url"
    run "nginx, $connections connections" http://127.0.0.1:$nginx_port/host/status
    run "nginx TLS, $connections connections" https://127.0.0.1:$nginx_tls_port/host/status
    # With 64 connections in a closed loop the latency is mostly queueing (64 / throughput), for
    # nginx as much as for the backend; one connection shows the time of a request itself.
    run "backend, 1 connection" https://127.0.0.1:60703/host/status 1 1
    [[ -z "$before" ]] || run "before, 1 connection" "$before_url" 1 1
    run "nginx, 1 connection" http://127.0.0.1:$nginx_port/host/status 1 1
    run "nginx TLS, 1 connection" https://127.0.0.1:$nginx_tls_port/host/status 1 1
done
if [[ $rounds -gt 1 || -n "$before" ]]; then
    echo
    echo "medians over $rounds round(s)"
    printf '%-30s %12s %10s\n' "server" "requests/s" "p99 ms"
    awk -F'\t' '
        { n[$1]++; rps[$1, n[$1]] = $2; p99[$1, n[$1]] = $3; if (!($1 in seen)) { seen[$1]; order[++k] = $1 } }
        function median(a, name, count,   i, j, t, v) {
            for (i = 1; i <= count; i++) v[i] = a[name, i] + 0
            for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
        }
        END {
            for (i = 1; i <= k; i++) { name = order[i]; m[name] = median(rps, name, n[name]); q[name] = median(p99, name, n[name])
                printf "%-30s %12.0f %10.2f\n", name, m[name], q[name] }
            if (("before, '"$connections"' connections") in m) {
                a = "backend, '"$connections"' connections"; b = "before, '"$connections"' connections"
                printf "\nthis build / before it, %s connections: throughput %.3f, p99 %.3f\n", "'"$connections"'", m[a] / m[b], q[a] / q[b]
            }
        }' "$results"
fi
