#!/usr/bin/env bash
# smoke.sh apache|squid: proves that a fixture's server answers as the interoperability
# tests expect, reading the state folders from SELVARKIT_APACHE_DIR (and
# SELVARKIT_SQUID_DIR) as those tests do.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CURL=$(need curl curl)
failures=0

# expect WHAT WANTED GOT
expect() {
  if [[ $3 == "$2" ]]; then
    printf 'ok    %s\n' "$1"
  else
    printf 'FAIL  %s: wanted %s, got %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# Status code and, after a blank, the named response header's value (or "-").
status_and() {
  local header=$1
  shift
  "$CURL" -sS -o /dev/null -D - "$@" | tr -d '\r' |
    awk -v h="$(tr '[:upper:]' '[:lower:]' <<<"$header"):" '
      NR == 1 { code = $2 }
      tolower($1) == h { $1 = ""; sub(/^ /, ""); value = $0 }
      END { print code " " (value == "" ? "-" : value) }'
}

load() {  # VARIABLE: sources the server.env of the state folder it names
  local dir=${!1:-}
  [[ -n $dir && -f $dir/server.env ]] || die "$1 does not name a running fixture's state folder"
  source "$dir/server.env"
}

apache() {
  load SELVARKIT_APACHE_DIR
  local direct=(--noproxy '*')  # whatever http_proxy says
  expect "PROPFIND lists the DAV folder" "207 yes" \
    "$("$CURL" -sS "${direct[@]}" -X PROPFIND -H 'Depth: 1' -w ' %{http_code}' "$APACHE_URL/dav/" |
       awk '/<D:href>\/dav\/hello.txt<\/D:href>/ { found = 1 } END { print $NF " " (found ? "yes" : "no") }')"
  expect "Basic folder without credentials" "401 Basic realm=\"$APACHE_BASIC_REALM\"" \
    "$(status_and WWW-Authenticate "${direct[@]}" "$APACHE_URL/basic/hello.txt")"
  expect "Basic folder with credentials" "200 hello from /basic/" \
    "$("$CURL" -sS "${direct[@]}" -u "$APACHE_BASIC_USER:$APACHE_BASIC_PASSWORD" -w '%{http_code} ' \
       "$APACHE_URL/basic/hello.txt" | awk 'NR == 1 { body = $0 } END { print $NF " " body }')"
  expect "Digest folder without credentials" "401 Digest" \
    "$(status_and WWW-Authenticate "${direct[@]}" "$APACHE_URL/digest/hello.txt" | cut -d' ' -f1-2)"
  expect "Digest folder with credentials" "200" \
    "$("$CURL" -sS "${direct[@]}" --digest -u "$APACHE_DIGEST_USER:$APACHE_DIGEST_PASSWORD" -o /dev/null \
       -w '%{http_code}' "$APACHE_URL/digest/hello.txt")"
  expect "HTTPS verified against the fixture's CA" "200" \
    "$("$CURL" -sS "${direct[@]}" --cacert "$APACHE_CA_FILE" -o /dev/null -w '%{http_code}' \
       "$APACHE_HTTPS_URL/dav/hello.txt")"
  local refused=0
  "$CURL" -s "${direct[@]}" -o /dev/null "$APACHE_HTTPS_URL/dav/hello.txt" || refused=$?
  expect "HTTPS without the CA is refused by the system store (curl exit 60)" 60 "$refused"
}

squid() {
  load SELVARKIT_APACHE_DIR
  load SELVARKIT_SQUID_DIR
  local proxy=(--noproxy '' -x "$SQUID_PROXY_URL")  # even for loopback targets
  expect "proxy without credentials" "407 Basic realm=\"$SQUID_REALM\"" \
    "$(status_and Proxy-Authenticate "${proxy[@]}" "$APACHE_URL/dav/hello.txt")"
  expect "proxy with credentials" "200 hello from /dav/" \
    "$("$CURL" -sS "${proxy[@]}" -U "$SQUID_USER:$SQUID_PASSWORD" -w '%{http_code} ' "$APACHE_URL/dav/hello.txt" |
       awk 'NR == 1 { body = $0 } END { print $NF " " body }')"
}

case ${1:-} in
  apache) apache ;;
  squid) squid ;;
  *) die "usage: smoke.sh apache|squid" ;;
esac
((failures == 0)) || die "$failures check(s) failed"
