#!/usr/bin/env bash
# A WebDAV origin for publishing tests and the benchmark: nginx (Debian's nginx-light)
# in the foreground on 127.0.0.1:PORT, its files under PREFIX/www, an access log of
# "connection method uri status seconds" lines (seconds since the epoch, as the answer
# went) in PREFIX/access.log, and "method uri cache-control" lines (the request's
# Cache-Control header, "-" without one) in PREFIX/headers.log.
#   /            takes PUT and DELETE, creates folders
#   /token/      the same, only with the header "Authorization: Bearer good-token"
#   /basic/      the same, only for the user netrc-user with the password netrc-pass
#   /denied/     answers 403 to everything
# Stop it with SIGTERM; started again on the same PREFIX it serves the same files.
#   tests/publish/origin.sh PREFIX PORT
set -euo pipefail
prefix=$(realpath -m "$1")
port=$2
mkdir -p "$prefix/www" "$prefix/temp"
cat >"$prefix/nginx.conf" <<CONF
user root;
daemon off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 256; }
http {
    log_format origin '\$connection \$request_method \$request_uri \$status \$msec';
    access_log $prefix/access.log origin;
    log_format headers '\$request_method \$request_uri \$http_cache_control';
    access_log $prefix/headers.log headers;
    # Bodies land beside the files, so a finished PUT is a rename, not a copy.
    client_body_temp_path $prefix/temp;
    proxy_temp_path $prefix/temp;
    fastcgi_temp_path $prefix/temp;
    uwsgi_temp_path $prefix/temp;
    scgi_temp_path $prefix/temp;
    client_max_body_size 0;
    client_body_buffer_size 1m;
    types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
    server {
        listen 127.0.0.1:$port;
        root $prefix/www;
        add_header Access-Control-Allow-Origin * always;
        add_header Cache-Control no-store always;
        dav_methods PUT DELETE;
        create_full_put_path on;
        dav_access user:rw group:r all:r;
        location /token/ {
            if (\$http_authorization != "Bearer good-token") { return 401; }
        }
        location /basic/ {
            if (\$http_authorization != "Basic bmV0cmMtdXNlcjpuZXRyYy1wYXNz") { return 401; }
        }
        location /denied/ { return 403; }
    }
}
CONF
exec nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log"
