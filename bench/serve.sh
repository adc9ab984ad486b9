#!/usr/bin/env bash
# The built-in HTTP server against nginx serving the same HLS folder on 127.0.0.1:
# 50 and 200 concurrent keep-alive clients (wrk) fetching 2-second segments of a
# 720p clip, one request in four for the playlist, as players polling a live stream do,
# each sending Accept-Encoding: gzip as browsers do. nginx is set up to answer alike:
# playlists gzip-compressed and no-cache, segments with max-age, CORS on everything.
# Prints requests/s, p99 latency, failed requests (socket errors and non-2xx answers)
# and the server's peak resident memory (VmHWM; for nginx the largest worker, and all
# processes together).
# Then the same over HTTP/2 with TLS (h2load, the same request mix, 50 and 200 clients,
# each with up to 4 streams at once, as a player fetching several renditions): the
# built-in server with --tls-cert/--tls-key against nginx with `listen ... ssl http2`,
# a self-signed certificate made for the run. Prints requests/s, mean and slowest
# request time, failed requests and peak memory.
# Then a slowloris campaign against the built-in server: from 8 loopback addresses x 250
# connections, 16 x 300 and 64 x 80 (more than the server's 4,096 connections, also more
# than a sixteenth of them per address), each connection sending a request one byte
# every 5 s, while a normal client from another address asks for the playlist every
# 250 ms: prints how many connections the server took, how many of the client's
# requests were answered and the slowest answer (the goal: every one, within 1 s).
#   bench/serve.sh [SECONDS_PER_RUN]      (BUILD=build-xyz picks another build dir;
#                                          SLOWLORIS_ONLY=1 skips the load runs)
# Local traffic only; every server it starts is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD:-build}
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing ${need[*]}..." >&2
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
[ -x "$build/bin/velomar-cli" ] || bash scripts/build.sh >/dev/null

work=$(realpath -m "$build/bench-serve")
mkdir -p "$work"
input=$work/input-720p.mp4
if [ ! -s "$input" ]; then
    echo "generating $input (60 s, 720p)..." >&2
    ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 60 -c:v libx264 -preset ultrafast -g 60 -b:v 3M -pix_fmt yuv420p -c:a aac -b:a 128k \
        "$input.part.mp4"
    mv "$input.part.mp4" "$input"
fi
www=$work/www
if [ ! -s "$www/hls/video_list.m3u8" ]; then
    rm -rf "$www"
    "$build/bin/velomar-cli" --server 127.0.0.1 --port 8080 --duration 2 --max-segments 0 \
        "$input" "$www/hls" >/dev/null 2>&1
fi
cat "$www"/hls/* >/dev/null
# A certificate for the HTTP/2 runs.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
    -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null

# The request mix, as a wrk script: the playlist, then three segments, round robin.
mapfile -t segments < <(cd "$www" && ls hls/*.ts | sort -V)
{
    echo 'local paths = {'
    for i in "${!segments[@]}"; do
        (( i % 3 == 0 )) && echo '  "/hls/video_list.m3u8",'
        echo "  \"/${segments[$i]}\","
    done
    echo '}'
    echo 'local n = 0'
    echo 'local headers = { ["Accept-Encoding"] = "gzip, deflate" }'
    echo 'request = function() n = n + 1; return wrk.format("GET", paths[(n % #paths) + 1], headers) end'
} >"$work/mix.lua"
# The same mix for h2load, as paths (the origin is put before them for each run).
for i in "${!segments[@]}"; do
    (( i % 3 == 0 )) && echo "/hls/video_list.m3u8"
    echo "/${segments[$i]}"
done >"$work/mix.paths"

if grep -qE -- '--serve([^r]|$)' <<<"$("$build/bin/velomar-cli" --help 2>&1)"; then
    # DIR is the output folder, served at /hls/ as while cutting.
    builtin=(cli "$build/bin/velomar-cli" --serve --listen 127.0.0.1 --port PORT "$www/hls")
else
    [ -x "$build/bin/serve_folder" ] || cmake --build "$build" --target serve_folder >/dev/null
    builtin=(serve_folder "$build/bin/serve_folder" --listen 127.0.0.1 --port PORT "$www/hls")
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_port PORT [SCHEME]
wait_port() {
    for _ in $(seq 100); do
        curl -sfk -o /dev/null "${2:-http}://127.0.0.1:$1/hls/video_list.m3u8" && return 0
        sleep 0.1
    done
    echo "server on port $1 did not come up" >&2
    return 1
}
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# load NAME PORT CONNECTIONS: runs wrk, prints one result line (without memory).
load() {
    local out
    out=$(wrk -t2 -c"$3" -d"${seconds}s" --timeout 5s --latency -s "$work/mix.lua" "http://127.0.0.1:$2" 2>&1)
    echo "$out" >"$work/wrk-$1-$3.txt"
    local rps p99 errors non2xx
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
    printf '%-13s %4d clients  %9s req/s  p99 %8s  failed %d' "$1" "$3" "$rps" "$p99" \
        "$(( ${errors:-0} + ${non2xx:-0} ))"
}

# load_h2 NAME PORT CONNECTIONS: runs h2load over TLS, prints one result line.
load_h2() {
    local out
    sed "s|^|https://127.0.0.1:$2|" "$work/mix.paths" >"$work/mix-$2.uris"
    out=$(h2load -t2 -c"$3" -m4 -D"$seconds" -H 'accept-encoding: gzip, deflate' -i "$work/mix-$2.uris" 2>&1)
    echo "$out" >"$work/h2load-$1-$3.txt"
    local rps mean max failed protocol
    rps=$(awk '/^finished in/ {print $4}' <<<"$out")
    mean=$(awk '/^time for request:/ {print $6}' <<<"$out")
    max=$(awk '/^time for request:/ {print $5}' <<<"$out")
    # Failed (errors and timeouts included) plus answers other than 2xx and 3xx.
    failed=$(awk '/^requests:/ {f = $10} /^status codes:/ {n = $7 + $9} END {print f + n}' <<<"$out")
    protocol=$(awk '/^Application protocol:/ {print $3}' <<<"$out")
    printf '%-13s %4d clients  %9s req/s  mean %7s max %8s  failed %d (%s)' "$1 h2" "$3" "${rps:-0}" \
        "${mean:-?}" "${max:-?}" "${failed:-0}" "${protocol:-no h2}"
}

# run_builtin CONNECTIONS [h2]
run_builtin() {
    local port; port=$(free_port)
    local args=("${builtin[@]:1}")
    args=("${args[@]/PORT/$port}")
    [ "${2:-}" = h2 ] && args=("${args[@]:0:${#args[@]}-1}" --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" "${args[-1]}")
    "${args[@]}" >/dev/null 2>"$work/builtin.err" &
    local pid=$!
    pids+=("$pid")
    if [ "${2:-}" = h2 ]; then
        wait_port "$port" https
        load_h2 "${builtin[0]}" "$port" "$1"
    else
        wait_port "$port"
        load "${builtin[0]}" "$port" "$1"
    fi
    printf '  peak %6.1f MiB\n' "$(echo "$(hwm_kib "$pid") / 1024" | bc -l)"
    kill -TERM "$pid"; wait "$pid" || true
}

# run_nginx CONNECTIONS [h2]
run_nginx() {
    local port; port=$(free_port)
    local listen="listen 127.0.0.1:$port;"
    [ "${2:-}" = h2 ] && listen="listen 127.0.0.1:$port ssl http2; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;"
    local dir=$work/nginx
    rm -rf "$dir"; mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
daemon off;
$( [ "$(id -u)" -eq 0 ] && echo 'user root;' )
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
    default_type application/octet-stream;
    server {
        $listen
        root $www;
        add_header Access-Control-Allow-Origin *;
        add_header Cache-Control max-age=86400;
        location ~ \.m3u8\$ {
            add_header Access-Control-Allow-Origin *;
            add_header Cache-Control no-cache;
            gzip on;
            gzip_types application/vnd.apple.mpegurl;
            gzip_min_length 0;
            gzip_vary on;
        }
    }
}
EOF
    nginx -p "$dir" -c "$dir/nginx.conf" 2>"$dir/stderr" &
    local pid=$!
    pids+=("$pid")
    if [ "${2:-}" = h2 ]; then
        wait_port "$port" https
        load_h2 nginx "$port" "$1"
    else
        wait_port "$port"
        load nginx "$port" "$1"
    fi
    local worst=0 total=0 kib
    for p in "$pid" $(pgrep -P "$pid"); do
        kib=$(hwm_kib "$p")
        total=$(( total + kib ))
        [ "$p" != "$pid" ] && [ "$kib" -gt "$worst" ] && worst=$kib
    done
    printf '  peak %6.1f MiB (worker; all processes %.1f MiB)\n' \
        "$(echo "$worst / 1024" | bc -l)" "$(echo "$total / 1024" | bc -l)"
    kill -QUIT "$pid"; wait "$pid" || true
}

# slowloris ADDRESSES EACH: the campaign against a fresh built-in server, one result line.
slowloris() {
    local port; port=$(free_port)
    local args=("${builtin[@]:1}")
    args=("${args[@]/PORT/$port}")
    "${args[@]}" >/dev/null 2>"$work/builtin.err" &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    python3 - "$port" "$1" "$2" "$seconds" <<'PY'
import resource, socket, statistics, sys, time
port, addresses, each, seconds = map(int, sys.argv[1:])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = b"GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n"
slow = []
for a in range(addresses):
    source = f"127.0.{1 + a // 250}.{1 + a % 250}"
    for _ in range(each):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        slow.append(s)
def still_open(s):
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
time.sleep(1)
taken = sum(still_open(s) for s in slow)
sent, latencies, answered, probes = 0, [], 0, 0
started = last_byte = time.monotonic()
while time.monotonic() - started < seconds:
    if time.monotonic() - last_byte >= 5:
        last_byte = time.monotonic()
        for s in slow:
            try:
                s.send(request[sent:sent + 1])
            except OSError:
                pass
        sent += 1
    asked = time.monotonic()
    probes += 1
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.200", 0)) as c:
            c.sendall(b"GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := c.recv(65536):
                reply += chunk
        if reply.startswith(b"HTTP/1.1 200"):
            answered += 1
            latencies.append(time.monotonic() - asked)
    except OSError:
        pass
    time.sleep(0.25)
for s in slow:
    s.close()
worst = max(latencies) if latencies else float("nan")
median = statistics.median(latencies) if latencies else float("nan")
print(f"slowloris    {addresses:3d} addresses x {each}: {taken:5d} connections taken; "
      f"probe answered {answered}/{probes}, median {median * 1000:.0f} ms, slowest {worst * 1000:.0f} ms")
PY
    kill -TERM "$pid"; wait "$pid" || true
}

echo "folder: ${#segments[@]} segments, $(du -sh "$www/hls" | cut -f1); ${seconds} s per run; built-in = ${builtin[0]}"
if [ -z "${SLOWLORIS_ONLY:-}" ]; then
    for clients in 50 200; do
        run_builtin "$clients"
        run_nginx "$clients"
    done
    for clients in 50 200; do
        run_builtin "$clients" h2
        run_nginx "$clients" h2
    done
fi
for campaign in "8 250" "16 300" "64 80"; do
    slowloris $campaign
done
