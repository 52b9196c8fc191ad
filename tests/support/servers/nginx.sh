#!/usr/bin/env bash
# nginx.sh start|stop STATE: a private nginx with its DAV module and the dav-ext module
# (PROPFIND, OPTIONS, LOCK, UNLOCK) on a free loopback port.
#
# Serves over http /basic/, a WebDAV folder behind Basic authentication holding hello.txt.
# nginx has no PROPPATCH and keeps its locks in shared memory, so they end with the process.
# STATE/server.env tells the port, URL, user and password; STATE/logs gets the server's logs
# when it stops.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly BASIC_USER=dora BASIC_PASSWORD=basic-secret BASIC_REALM=nx-basic
readonly DAV_EXT_MODULE=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so

write_config() {  # RUN PORT
  local run=$1 port=$2
  {
    echo "load_module $DAV_EXT_MODULE;"
    if is_root; then echo "user www-data www-data;"; fi
    cat <<EOF
daemon off;
master_process on;
worker_processes 1;
pid $run/logs/nginx.pid;
error_log $run/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log $run/logs/access.log;
  types { text/plain txt; }
  default_type application/octet-stream;
  client_body_temp_path $run/tmp/body;
  proxy_temp_path $run/tmp/proxy;
  fastcgi_temp_path $run/tmp/fastcgi;
  uwsgi_temp_path $run/tmp/uwsgi;
  scgi_temp_path $run/tmp/scgi;
  client_max_body_size 0;
  dav_ext_lock_zone zone=locks:1m timeout=10m;
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $run/htdocs;
    location /basic/ {
      auth_basic "$BASIC_REALM";
      auth_basic_user_file $run/conf/basic.passwd;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;
      dav_ext_lock zone=locks;
      dav_access user:rw group:rw all:r;
    }
  }
}
EOF
  } >"$run/conf/nginx.conf"
}

write_tree() {  # RUN
  local run=$1 openssl
  openssl=$(need openssl openssl)
  mkdir -p "$run/conf" "$run/logs" "$run/tmp" "$run/htdocs/basic"
  printf 'hello from /basic/\n' >"$run/htdocs/basic/hello.txt"
  printf '%s:%s\n' "$BASIC_USER" "$("$openssl" passwd -apr1 "$BASIC_PASSWORD")" >"$run/conf/basic.passwd"
  chmod 644 "$run/conf/"*
  # The workers (www-data) write the tree and buffer request bodies in tmp; the root master
  # opens the logs and reads the configuration.
  if is_root; then chown -R www-data:www-data "$run/htdocs" "$run/tmp"; fi
  check_reachable www-data "$run/htdocs/basic"
  check_reachable www-data "$run/conf/basic.passwd"
}

start() {
  local state=$1 nginx run port pid attempt
  nginx=$(need nginx nginx)
  need_file "$DAV_EXT_MODULE" libnginx-mod-http-dav-ext
  need openssl openssl >/dev/null
  stop_fixture "$state" 5
  run=$(make_run_folder nginx)
  printf '%s\n' "$run" >"$state/run"
  write_tree "$run"
  for attempt in 1 2 3; do
    rm -f "$run/logs/"*  # what a previous attempt logged
    read -r port <<<"$(free_ports 1)"
    write_config "$run" "$port"
    # -e: the log used before the configuration is read (else one under /var/log/nginx).
    "$nginx" -t -q -e "$run/logs/error.log" -p "$run" -c "$run/conf/nginx.conf" >"$run/logs/configtest" 2>&1 ||
      die "configuration refused: $(cat "$run/logs/configtest")"
    pid=$(start_server "$run/logs/stderr" "$nginx" -e "$run/logs/error.log" -p "$run" -c "$run/conf/nginx.conf")
    printf '%s\n' "$pid" >"$state/pid"
    if wait_listening "$pid" 20 "$run/logs" "$port"; then
      cat >"$state/server.env" <<EOF
NGINX_HTTP_PORT=$port
NGINX_URL=http://127.0.0.1:$port
NGINX_DOCUMENT_ROOT=$run/htdocs
NGINX_BASIC_PATH=/basic/
NGINX_BASIC_USER=$BASIC_USER
NGINX_BASIC_PASSWORD=$BASIC_PASSWORD
NGINX_BASIC_REALM=$BASIC_REALM
EOF
      say "nginx $pid listens on 127.0.0.1:$port"
      return 0
    fi
    stop_server "$pid" 5
    grep -qsr 'Address already in use' "$run/logs" || break
    say "port taken meanwhile (attempt $attempt), trying another"
  done
  cat "$run/logs/stderr" "$run/logs/error.log" >&2 2>/dev/null || true
  die "nginx did not start"
}

[[ $# -eq 2 && ($1 == start || $1 == stop) ]] || die "usage: nginx.sh start|stop STATE"
mkdir -p "$2"
state=$(cd "$2" && pwd)
if [[ $1 == start ]]; then start "$state"; else stop_fixture "$state" 5; fi
