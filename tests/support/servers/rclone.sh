#!/usr/bin/env bash
# rclone.sh start|stop STATE: `rclone serve webdav` of a private folder on a free loopback
# port, behind Basic authentication (its only scheme), holding hello.txt at the root.
#
# rclone keeps no dead properties (PROPPATCH answers 403 per property) and its locks only in
# memory. It runs as the caller: nothing drops privileges. STATE/server.env tells the port,
# URL, user and password; STATE/logs gets the server's log when it stops.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly BASIC_USER=erin BASIC_PASSWORD=basic-secret BASIC_REALM=rc-basic

start() {
  local state=$1 rclone run port pid attempt
  rclone=$(need rclone rclone)
  stop_fixture "$state" 5
  run=$(make_run_folder rclone)
  printf '%s\n' "$run" >"$state/run"
  mkdir -p "$run/logs" "$run/htdocs"
  printf 'hello from /\n' >"$run/htdocs/hello.txt"
  for attempt in 1 2 3; do
    rm -f "$run/logs/"*  # what a previous attempt logged
    read -r port <<<"$(free_ports 1)"
    # --config /dev/null: serving a local folder needs no rclone configuration file.
    pid=$(start_server "$run/logs/stderr" "$rclone" serve webdav "$run/htdocs" --config /dev/null \
      --addr "127.0.0.1:$port" --user "$BASIC_USER" --pass "$BASIC_PASSWORD" --realm "$BASIC_REALM" \
      --log-file "$run/logs/rclone.log")
    printf '%s\n' "$pid" >"$state/pid"
    if wait_listening "$pid" 30 "$run/logs" "$port"; then
      cat >"$state/server.env" <<EOF
RCLONE_HTTP_PORT=$port
RCLONE_URL=http://127.0.0.1:$port
RCLONE_DOCUMENT_ROOT=$run/htdocs
RCLONE_BASIC_PATH=/
RCLONE_BASIC_USER=$BASIC_USER
RCLONE_BASIC_PASSWORD=$BASIC_PASSWORD
RCLONE_BASIC_REALM=$BASIC_REALM
EOF
      say "rclone $pid listens on 127.0.0.1:$port"
      return 0
    fi
    stop_server "$pid" 5
    grep -qsr 'address already in use' "$run/logs" || break
    say "port taken meanwhile (attempt $attempt), trying another"
  done
  cat "$run/logs/stderr" "$run/logs/rclone.log" >&2 2>/dev/null || true
  die "rclone did not start"
}

[[ $# -eq 2 && ($1 == start || $1 == stop) ]] || die "usage: rclone.sh start|stop STATE"
mkdir -p "$2"
state=$(cd "$2" && pwd)
if [[ $1 == start ]]; then start "$state"; else stop_fixture "$state" 5; fi
