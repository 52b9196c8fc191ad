#!/usr/bin/env bash
# member.sh start STATE [--serve] | stop STATE: a private Apache httpd standing in for the
# online member service, on free loopback ports; its files are in member/.
#
# Serves, over http with Basic, over http with Digest (a listener of its own, same paths)
# and over https with Basic (a CA and a server certificate made here):
#   /<member>/                the member disks of alice and bob (WebDAV), each with
#                             Documents/, Public/ and Sites/; each member may use only their
#                             own, the super user admin every one; the top of each disk holds
#                             DAV:quota and DAV:quotaused (512-byte blocks), set at start
#   /<member>/Public/         also open to the identity "public", whose password differs per disk
#   QZCREATE on a disk        creates a file from the body, or a folder for a URI ending in
#                             "/" (member/qzcreate.cgi, after the disk's authentication)
#   /wa/XMLRPC/accountInfo    the XML-RPC account information (member/accountinfo.cgi)
#   /configurations/          selvarkit.plist, which names current.plist, which names the
#                             account-information URL (https), the sign-up pages and the
#                             partner folder Referrals/ (A/abc.tool.plist, _Other/9tool.plist);
#                             loop-a.plist and loop-b.plist name each other, self.plist itself
#   /signup/                  the pages those name
# STATE/server.env tells the ports, URLs, users, passwords, the CA file and the SELVARKIT_*
# variables that point the library's service settings at this server; STATE/logs gets the
# server's logs when it stops.
#
# --serve is the service for people (./run serve member): https only, passwords made at
# random at start and kept in owner-only files under STATE/passwords/, which server.env names
# (MEMBER_<NAME>_PASSWORD_FILE) instead of holding them.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/member
readonly HERE
# The system's programs first: its python3 starts quicker than a wrapper of a version
# manager, and the scripts, which run as www-data, need it anyway.
PATH=/usr/bin:$PATH
# The accounts of member/members.json, which says what the service knows of each.
readonly MEMBERS=(alice bob) ADMIN=admin PUBLIC=public REALM=selvar-member
SERVE=0  # 1 with --serve

# The passwords, one NAME=VALUE a line: NAME is a member, a member's public identity
# (alice.public) or the super user. Fixed for tests; for --serve made at random and kept
# in STATE/passwords/NAME (owner only).
passwords() {
  local state=$1 name value openssl
  openssl=$(need openssl openssl)
  for name in "${MEMBERS[@]}" "${MEMBERS[@]/%/.$PUBLIC}" "$ADMIN"; do
    if ((SERVE)); then
      value=$("$openssl" rand -base64 18)
      (umask 077 && mkdir -p "$state/passwords" && printf '%s' "$value" >"$state/passwords/$name")
    else
      value="$name-secret"
      value=${value/.$PUBLIC-secret/-public-secret}
    fi
    printf '%s=%s\n' "$name" "$value"
  done
}

# passwords_json PYTHON: the passwords as setup.py reads them (JSON on its standard input).
passwords_json() {
  "$1" -c '
import json, sys
pw = dict(line.rstrip("\n").split("=", 1) for line in sys.stdin if line.strip())
members, admin, public = sys.argv[1].split(), sys.argv[2], sys.argv[3]
out = {m: {"password": pw[m], "public": pw[m + "." + public]} for m in members}
out[admin] = pw[admin]
print(json.dumps(out))' "${MEMBERS[*]}" "$ADMIN" "$PUBLIC"
}

# set_quota RUN BASE_URL CA: DAV:quota and DAV:quotaused as dead properties on the top of
# every disk, set by the super user (credentials on curl's standard input, not in its
# arguments), then read back: a PROPFIND depth 0 must give both with 200.
set_quota() {
  local run=$1 base=$2 ca=$3 curl member quota used answer admin_password
  curl=$(need curl curl)
  admin_password=$(grep "^$ADMIN=" "$run/passwords" | cut -d= -f2-)
  while read -r member quota used; do
    answer=$(printf 'user = "%s:%s"\n' "$ADMIN" "$admin_password" |
      "$curl" -sS -K - --noproxy '*' --cacert "$ca" -X PROPPATCH -H 'Content-Type: text/xml' -w '\n%{http_code}' \
        --data-binary "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:quota>$quota</D:quota><D:quotaused>$used</D:quotaused></D:prop></D:set></D:propertyupdate>" \
        "$base/$member/" 2>&1) || die "PROPPATCH of the quota of $member failed: $answer"
    [[ $answer == *'200 OK'* && ${answer##*$'\n'} == 207 ]] ||
      die "PROPPATCH of the quota of $member refused: $answer"
    answer=$(printf 'user = "%s:%s"\n' "$ADMIN" "$admin_password" |
      "$curl" -sS -K - --noproxy '*' --cacert "$ca" -X PROPFIND -H 'Depth: 0' -H 'Content-Type: text/xml' \
        --data-binary '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:quota/><D:quotaused/></D:prop></D:propfind>' \
        "$base/$member/" 2>&1) || die "PROPFIND of the quota of $member failed: $answer"
    [[ $answer == *">$quota<"* && $answer == *">$used<"* && $answer == *'200 OK'* && $answer != *'404 Not Found'* ]] ||
      die "the quota of $member does not read back: $answer"
  done <"$run/conf/quota.list"
}

write_env() {  # STATE RUN HTTP DIGEST HTTPS
  local state=$1 run=$2 http=$3 digest=$4 https=$5 base upper name value
  base=http://127.0.0.1:$http
  ((SERVE)) && base=https://127.0.0.1:$https
  ((SERVE)) || cat <<EOF
MEMBER_HTTP_PORT=$http
MEMBER_DIGEST_PORT=$digest
MEMBER_URL=http://127.0.0.1:$http
MEMBER_DIGEST_URL=http://127.0.0.1:$digest
MEMBER_ACCOUNT_INFO_HTTP_URL=http://127.0.0.1:$http/wa/XMLRPC/accountInfo
EOF
  cat <<EOF
MEMBER_HTTPS_PORT=$https
MEMBER_HTTPS_URL=https://127.0.0.1:$https
MEMBER_CA_FILE=$state/ca.pem
MEMBER_DOCUMENT_ROOT=$run/htdocs
MEMBER_QZCREATE_SCRIPT=$run/cgi/qzcreate/qzcreate.cgi
MEMBER_REALM=$REALM
MEMBER_NAMES=$(IFS=,; printf '%s' "${MEMBERS[*]}")
MEMBER_ADMIN_USER=$ADMIN
MEMBER_PUBLIC_USER=$PUBLIC
MEMBER_CONFIGURATION_URL=$base/configurations/selvarkit.plist
MEMBER_CURRENT_CONFIGURATION_URL=$base/configurations/current.plist
MEMBER_LOOP_CONFIGURATION_URL=$base/configurations/loop-a.plist
MEMBER_SELF_CONFIGURATION_URL=$base/configurations/self.plist
MEMBER_REFERRAL_LOOKUP_URL=$base/configurations/Referrals
MEMBER_ACCOUNT_INFO_URL=https://127.0.0.1:$https/wa/XMLRPC/accountInfo
MEMBER_SIGN_UP_URL=$base/signup/index.html
SELVARKIT_CONFIGURATION_URL=$base/configurations/selvarkit.plist
SELVARKIT_ACCOUNT_INFO_URL=https://127.0.0.1:$https/wa/XMLRPC/accountInfo
SELVARKIT_SIGN_UP_URL=$base/signup/index.html
SELVARKIT_DISK_URL=$base
EOF
  while IFS='=' read -r name value; do
    upper=$(tr '[:lower:].' '[:upper:]_' <<<"$name")
    if ((SERVE)); then
      printf 'MEMBER_%s_PASSWORD_FILE=%s\n' "$upper" "$state/passwords/$name"
    else
      printf 'MEMBER_%s_PASSWORD=%s\n' "$upper" "$value"
    fi
  done <"$run/passwords"
}

# failed_start STATE: after a start that did not succeed, nothing of it is left running or
# lying about (stop_fixture alone keeps a run folder that never got a server).
failed_start() {
  local state=$1 run
  stop_fixture "$state" 5
  if [[ -f $state/run ]]; then
    run=$(<"$state/run")
    [[ $run == */selvarkit-member.* && -d $run ]] && rm -rf -- "$run"
    rm -f "$state/run"
  fi
  rm -rf "$state/passwords"
}

start() {
  local state=$1 apache python run http=0 digest=0 https pid attempt listening setup_args
  apache=$(need apache2 apache2)
  need_file /usr/lib/apache2/modules/mod_dav_fs.so apache2
  need openssl openssl >/dev/null
  need curl curl >/dev/null
  python=$(need python3 python3)
  stop_fixture "$state" 5
  rm -rf "$state/passwords"
  run=$(make_run_folder member)
  printf '%s\n' "$run" >"$state/run"
  trap 'failed_start "$state"' EXIT
  mkdir -p "$run/conf" "$run/logs" "$run/tls"
  make_certificates "$run/tls" "SelvarKit member service test CA"
  (umask 077 && passwords "$state" >"$run/passwords")  # owner only, like STATE/passwords/
  for attempt in 1 2 3; do
    rm -f "$run/logs/"*  # what a previous attempt logged
    if ((SERVE)); then
      read -r https <<<"$(free_ports 1)"
      listening=("$https")
      setup_args=(--https-port "$https" --serve)
    else
      read -r http digest https <<<"$(free_ports 3)"
      listening=("$http" "$digest" "$https")
      setup_args=(--http-port "$http" --digest-port "$digest" --https-port "$https")
    fi
    passwords_json "$python" <"$run/passwords" |
      "$python" "$HERE/setup.py" "$run" "${setup_args[@]}" --python "$python" \
        --openssl "$(need openssl openssl)" --realm "$REALM" || die "setup.py failed"
    check_reachable www-data "$run/htdocs/${MEMBERS[0]}/Documents"
    check_reachable www-data "$run/cgi/qzcreate/qzcreate.cgi"
    check_reachable www-data "$python"
    "$apache" -t -f "$run/conf/httpd.conf" 2>"$run/logs/configtest" ||
      die "configuration refused: $(cat "$run/logs/configtest")"
    pid=$(start_server "$run/logs/stderr" "$apache" -f "$run/conf/httpd.conf" -DFOREGROUND)
    printf '%s\n' "$pid" >"$state/pid"
    if wait_listening "$pid" 20 "$run/logs" "${listening[@]}"; then
      cp "$run/tls/ca.pem" "$state/ca.pem"
      set_quota "$run" "https://127.0.0.1:$https" "$state/ca.pem"
      write_env "$state" "$run" "$http" "$digest" "$https" >"$state/server.env"
      if ((SERVE)); then
        say "apache2 $pid serves the member service on 127.0.0.1:$https (https)"
      else
        say "apache2 $pid serves the member service on 127.0.0.1:$http (http), :$digest (http, Digest) and :$https (https)"
      fi
      trap - EXIT
      return 0
    fi
    stop_server "$pid" 5
    grep -qsr 'Address already in use' "$run/logs" || break
    say "port taken meanwhile (attempt $attempt), trying others"
  done
  cat "$run/logs/stderr" "$run/logs/error_log" >&2 2>/dev/null || true
  die "apache2 did not start"
}

[[ ($# -eq 2 && ($1 == start || $1 == stop)) || ($# -eq 3 && $1 == start && $3 == --serve) ]] ||
  die "usage: member.sh start STATE [--serve] | stop STATE"
[[ $# -eq 3 ]] && SERVE=1
mkdir -p "$2"
state=$(cd "$2" && pwd)
if [[ $1 == start ]]; then
  start "$state"
else
  stop_fixture "$state" 5
  rm -rf "$state/passwords"
fi
