#!/usr/bin/env bash
# lighttpd.sh start|stop STATE: a private lighttpd with mod_webdav on a free loopback port.
#
# Serves over http, each folder holding hello.txt:
#   /basic/   a WebDAV folder behind Basic authentication
#   /digest/  a WebDAV folder behind Digest authentication with SHA-256 (the only server
#             here that offers it)
#   /digest-both/  the same behind two Digest challenges in one answer, SHA-256 and MD5
# Dead properties and locks live in an SQLite file. STATE/server.env tells the port, URL,
# users and passwords; STATE/logs gets the server's logs when it stops.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly BASIC_USER=bob BASIC_PASSWORD=basic-secret BASIC_REALM=lt-basic
readonly DIGEST_USER=bob DIGEST_PASSWORD=digest-secret DIGEST_REALM=lt-digest
readonly WEBDAV_MODULE=/usr/lib/lighttpd/mod_webdav.so

write_config() {  # RUN PORT
  local run=$1 port=$2
  {
    cat <<EOF
server.document-root = "$run/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$run/logs/lighttpd.pid"
server.errorlog = "$run/logs/error.log"
server.modules = ( "mod_auth", "mod_authn_file", "mod_webdav" )
mimetype.assign = ( ".txt" => "text/plain; charset=utf-8", "" => "application/octet-stream" )
webdav.activate = "enable"
webdav.is-readonly = "disable"
webdav.sqlite-db-name = "$run/var/webdav.sqlite"
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "$run/conf/basic.passwd"
auth.require = ( "/basic/" => ( "method" => "basic", "realm" => "$BASIC_REALM", "require" => "valid-user" ) )
\$HTTP["url"] =~ "^/digest" {
  auth.backend = "plain"
  auth.backend.plain.userfile = "$run/conf/digest.plain"
  auth.require = ( "/digest/" => ( "method" => "digest", "algorithm" => "SHA-256",
                                   "realm" => "$DIGEST_REALM", "require" => "valid-user" ),
                   "/digest-both/" => ( "method" => "digest", "algorithm" => "MD5|SHA-256",
                                        "realm" => "$DIGEST_REALM", "require" => "valid-user" ) )
}
EOF
    if is_root; then
      echo 'server.username = "www-data"'
      echo 'server.groupname = "www-data"'
    fi
  } >"$run/conf/lighttpd.conf"
}

write_tree() {  # RUN
  local run=$1 dir openssl
  openssl=$(need openssl openssl)
  mkdir -p "$run/conf" "$run/logs" "$run/var" "$run/htdocs"
  for dir in basic digest digest-both; do
    mkdir -p "$run/htdocs/$dir"
    printf 'hello from /%s/\n' "$dir" >"$run/htdocs/$dir/hello.txt"
  done
  printf '%s:%s\n' "$BASIC_USER" "$("$openssl" passwd -apr1 "$BASIC_PASSWORD")" >"$run/conf/basic.passwd"
  printf '%s:%s\n' "$DIGEST_USER" "$DIGEST_PASSWORD" >"$run/conf/digest.plain"
  chmod 644 "$run/conf/"*
  # lighttpd reads its user files after dropping root, as www-data, which also writes the tree,
  # the SQLite file and the logs.
  if is_root; then chown -R www-data:www-data "$run/htdocs" "$run/var" "$run/logs"; fi
  check_reachable www-data "$run/htdocs/basic"
  check_reachable www-data "$run/conf/digest.plain"
}

start() {
  local state=$1 lighttpd run port pid attempt
  lighttpd=$(need lighttpd lighttpd)
  need_file "$WEBDAV_MODULE" lighttpd-mod-webdav
  need openssl openssl >/dev/null
  stop_fixture "$state" 5
  run=$(make_run_folder lighttpd)
  printf '%s\n' "$run" >"$state/run"
  write_tree "$run"
  for attempt in 1 2 3; do
    rm -f "$run/logs/"*  # what a previous attempt logged
    read -r port <<<"$(free_ports 1)"
    write_config "$run" "$port"
    "$lighttpd" -tt -f "$run/conf/lighttpd.conf" >"$run/logs/configtest" 2>&1 ||
      die "configuration refused: $(cat "$run/logs/configtest")"
    pid=$(start_server "$run/logs/stderr" "$lighttpd" -D -f "$run/conf/lighttpd.conf")
    printf '%s\n' "$pid" >"$state/pid"
    if wait_listening "$pid" 20 "$run/logs" "$port"; then
      cat >"$state/server.env" <<EOF
LIGHTTPD_HTTP_PORT=$port
LIGHTTPD_URL=http://127.0.0.1:$port
LIGHTTPD_DOCUMENT_ROOT=$run/htdocs
LIGHTTPD_BASIC_PATH=/basic/
LIGHTTPD_BASIC_USER=$BASIC_USER
LIGHTTPD_BASIC_PASSWORD=$BASIC_PASSWORD
LIGHTTPD_BASIC_REALM=$BASIC_REALM
LIGHTTPD_DIGEST_PATH=/digest/
LIGHTTPD_DIGEST_USER=$DIGEST_USER
LIGHTTPD_DIGEST_PASSWORD=$DIGEST_PASSWORD
LIGHTTPD_DIGEST_REALM=$DIGEST_REALM
LIGHTTPD_DIGEST_BOTH_PATH=/digest-both/
LIGHTTPD_DIGEST_BOTH_USER=$DIGEST_USER
LIGHTTPD_DIGEST_BOTH_PASSWORD=$DIGEST_PASSWORD
EOF
      say "lighttpd $pid listens on 127.0.0.1:$port"
      return 0
    fi
    stop_server "$pid" 5
    grep -qsr 'Address already in use' "$run/logs" || break
    say "port taken meanwhile (attempt $attempt), trying another"
  done
  cat "$run/logs/stderr" "$run/logs/error.log" >&2 2>/dev/null || true
  die "lighttpd did not start"
}

[[ $# -eq 2 && ($1 == start || $1 == stop) ]] || die "usage: lighttpd.sh start|stop STATE"
mkdir -p "$2"
state=$(cd "$2" && pwd)
if [[ $1 == start ]]; then start "$state"; else stop_fixture "$state" 5; fi
