#!/usr/bin/env bash
# squid.sh start|stop STATE: a private squid forward proxy on a free loopback port that
# demands Basic proxy authentication (407 without it) and forwards to any port, CONNECT
# included. It caches nothing. STATE/server.env tells the port, proxy URL, user and
# password; STATE/logs gets the proxy's logs when it stops.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly PROXY_USER=carol PROXY_PASSWORD=proxy-secret PROXY_REALM=selvar-proxy
readonly NCSA_AUTH=/usr/lib/squid/basic_ncsa_auth

write_config() {  # RUN PORT
  local run=$1 port=$2
  cat >"$run/squid.conf" <<EOF
http_port 127.0.0.1:$port
visible_hostname selvar-proxy
pid_filename $run/logs/squid.pid
cache_log $run/logs/cache.log
access_log stdio:$run/logs/access.log squid
cache_store_log none
coredump_dir $run/logs
cache deny all
cache_mem 8 MB
shutdown_lifetime 0 seconds
pinger_enable off
dns_nameservers 127.0.0.1
auth_param basic program $NCSA_AUTH $run/passwd
auth_param basic realm $PROXY_REALM
auth_param basic children 2 startup=1 idle=1
auth_param basic credentialsttl 5 seconds
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
EOF
}

start() {
  local state=$1 squid openssl run port pid attempt
  squid=$(need squid squid)
  need_file "$NCSA_AUTH" squid
  openssl=$(need openssl openssl)
  stop_fixture "$state" 10
  run=$(make_run_folder squid)
  printf '%s\n' "$run" >"$state/run"
  mkdir -p "$run/logs"
  printf '%s:%s\n' "$PROXY_USER" "$("$openssl" passwd -apr1 "$PROXY_PASSWORD")" >"$run/passwd"
  chmod 644 "$run/passwd"
  # squid drops root for user proxy, which must write the logs and read the passwords.
  if is_root; then chown -R proxy:proxy "$run/logs"; fi
  check_reachable proxy "$run/passwd"
  for attempt in 1 2 3; do
    rm -f "$run/logs/"*  # what a previous attempt logged
    read -r port <<<"$(free_ports 1)"
    write_config "$run" "$port"
    "$squid" -k parse -f "$run/squid.conf" >"$run/logs/parse" 2>&1 ||
      die "configuration refused: $(cat "$run/logs/parse")"
    pid=$(start_server "$run/logs/stderr" "$squid" -N -f "$run/squid.conf")
    printf '%s\n' "$pid" >"$state/pid"
    if wait_listening "$pid" 30 "$run/logs" "$port"; then
      cat >"$state/server.env" <<EOF
SQUID_PORT=$port
SQUID_PROXY_URL=http://127.0.0.1:$port
SQUID_USER=$PROXY_USER
SQUID_PASSWORD=$PROXY_PASSWORD
SQUID_REALM=$PROXY_REALM
EOF
      say "squid $pid listens on 127.0.0.1:$port"
      return 0
    fi
    stop_server "$pid" 10
    grep -qsr 'Address already in use' "$run/logs" || break
    say "port taken meanwhile (attempt $attempt), trying another"
  done
  cat "$run/logs/stderr" "$run/logs/cache.log" >&2 2>/dev/null || true
  die "squid did not start"
}

[[ $# -eq 2 && ($1 == start || $1 == stop) ]] || die "usage: squid.sh start|stop STATE"
mkdir -p "$2"
state=$(cd "$2" && pwd)
if [[ $1 == start ]]; then start "$state"; else stop_fixture "$state" 10; fi
