#!/usr/bin/env bash
# apache.sh start STATE [--serve] | stop STATE: a private Apache httpd with mod_dav on free
# loopback ports.
#
# Serves, over http and over https (a CA and a server certificate made here):
#   /dav/     a WebDAV folder anyone may use
#   /dirslash/  the same, where a folder named without its "/" is redirected to it (301), as
#             Debian's stock Apache does (mod_dir)
#   /basic/   a WebDAV folder behind Basic authentication
#   /digest/  a WebDAV folder behind Digest authentication (MD5, qop=auth)
# each holding hello.txt. STATE/server.env tells the ports, URLs, users, passwords and
# the CA file; STATE/logs gets the server's logs when it stops.
#
# --serve is the server for people (./run demo, ./run serve): only /digest/, only over
# https, with a Digest password made at random at start and kept in STATE/password (owner
# only), which APACHE_DIGEST_PASSWORD_FILE names; server.env then holds no password.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly BASIC_USER=alice BASIC_PASSWORD=basic-secret BASIC_REALM=selvar-basic
readonly DIGEST_USER=alice DIGEST_PASSWORD=digest-secret DIGEST_REALM=selvar-digest
readonly MODULES=(mpm_prefork authn_core authn_file authz_core authz_user auth_basic auth_digest
                  mime dir dav dav_fs socache_shmcb ssl)
SERVE=0  # 1 with --serve

write_config() {  # RUN HTTP_PORT HTTPS_PORT
  local run=$1 http=$2 https=$3 m
  {
    echo "ServerRoot \"$run\""
    echo "PidFile \"$run/logs/httpd.pid\""
    echo "Mutex file:$run/logs default"
    echo "ErrorLog \"$run/logs/error_log\""
    echo "LogLevel warn"
    echo "LogFormat \"%h %u %t \\\"%r\\\" %>s %b\" common"
    echo "CustomLog \"$run/logs/access_log\" common"
    ((SERVE)) || echo "Listen 127.0.0.1:$http"
    echo "Listen 127.0.0.1:$https"
    echo "ServerName localhost"
    if is_root; then echo "User www-data"; echo "Group www-data"; fi
    echo "TypesConfig /etc/mime.types"
    for m in "${MODULES[@]}"; do echo "LoadModule ${m}_module /usr/lib/apache2/modules/mod_$m.so"; done
    cat <<EOF
StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 16

DocumentRoot "$run/htdocs"
DavLockDB "$run/var/DavLock"
DavDepthInfinity On
# mod_dir is loaded as Debian loads it, its redirect of a folder named without its "/" only
# where asked for: /dirslash/.
DirectorySlash Off
<Directory />
  AllowOverride None
  Require all denied
</Directory>
EOF
    ((SERVE)) || cat <<EOF
<Directory "$run/htdocs/dav">
  DAV On
  Require all granted
</Directory>
<Directory "$run/htdocs/dirslash">
  DAV On
  DirectorySlash On
  Require all granted
</Directory>
<Directory "$run/htdocs/basic">
  DAV On
  AuthType Basic
  AuthName "$BASIC_REALM"
  AuthBasicProvider file
  AuthUserFile "$run/conf/basic.passwd"
  Require valid-user
</Directory>
EOF
    cat <<EOF
<Directory "$run/htdocs/digest">
  DAV On
  AuthType Digest
  AuthName "$DIGEST_REALM"
  AuthDigestProvider file
  AuthDigestDomain /digest/
  AuthUserFile "$run/conf/digest.passwd"
  Require valid-user
</Directory>

SSLRandomSeed startup builtin
SSLSessionCache "shmcb:$run/var/ssl_scache(512000)"
<VirtualHost 127.0.0.1:$https>
  SSLEngine on
  SSLCertificateFile "$run/conf/server.pem"
  SSLCertificateKeyFile "$run/conf/server.key"
</VirtualHost>
EOF
  } >"$run/conf/httpd.conf"
}

write_tree() {  # RUN DIGEST_PASSWORD
  local run=$1 digest_password=$2 dir openssl folders=(dav dirslash basic digest)
  openssl=$(need openssl openssl)
  ((SERVE)) && folders=(digest)
  mkdir -p "$run/conf" "$run/logs" "$run/var" "$run/htdocs"
  for dir in "${folders[@]}"; do
    mkdir -p "$run/htdocs/$dir"
    printf 'hello from /%s/\n' "$dir" >"$run/htdocs/$dir/hello.txt"
  done
  ((SERVE)) || printf '%s:%s\n' "$BASIC_USER" "$("$openssl" passwd -apr1 "$BASIC_PASSWORD")" >"$run/conf/basic.passwd"
  printf '%s:%s:%s\n' "$DIGEST_USER" "$DIGEST_REALM" \
    "$(printf '%s' "$DIGEST_USER:$DIGEST_REALM:$digest_password" | md5sum | cut -d' ' -f1)" >"$run/conf/digest.passwd"
  make_certificates "$run/conf" "SelvarKit test CA"
  chmod 644 "$run/conf/"*
  # The children (www-data) write the DAV tree and the lock database; the root parent
  # keeps reading the configuration, certificates and logs.
  if is_root; then chown -R www-data:www-data "$run/htdocs" "$run/var"; fi
  check_reachable www-data "$run/htdocs/${folders[0]}"
}

# serve_password STATE: prints a new random password, also kept in STATE/password (owner only).
serve_password() {
  local file=$1/password password
  password=$("$(need openssl openssl)" rand -base64 18)
  rm -f "$file"
  (umask 077 && printf '%s' "$password" >"$file")
  printf '%s\n' "$password"
}

write_env() {  # STATE RUN HTTP_PORT HTTPS_PORT
  local state=$1 run=$2 http=$3 https=$4
  if ((SERVE)); then
    cat <<EOF
APACHE_HTTPS_PORT=$https
APACHE_HTTPS_URL=https://127.0.0.1:$https
APACHE_CA_FILE=$state/ca.pem
APACHE_DOCUMENT_ROOT=$run/htdocs
APACHE_DIGEST_PATH=/digest/
APACHE_DIGEST_USER=$DIGEST_USER
APACHE_DIGEST_PASSWORD_FILE=$state/password
APACHE_DIGEST_REALM=$DIGEST_REALM
EOF
    return
  fi
  cat <<EOF
APACHE_HTTP_PORT=$http
APACHE_HTTPS_PORT=$https
APACHE_URL=http://127.0.0.1:$http
APACHE_HTTPS_URL=https://127.0.0.1:$https
APACHE_CA_FILE=$state/ca.pem
APACHE_DOCUMENT_ROOT=$run/htdocs
APACHE_DAV_PATH=/dav/
APACHE_DIRSLASH_PATH=/dirslash/
APACHE_BASIC_PATH=/basic/
APACHE_BASIC_USER=$BASIC_USER
APACHE_BASIC_PASSWORD=$BASIC_PASSWORD
APACHE_BASIC_REALM=$BASIC_REALM
APACHE_DIGEST_PATH=/digest/
APACHE_DIGEST_USER=$DIGEST_USER
APACHE_DIGEST_PASSWORD=$DIGEST_PASSWORD
APACHE_DIGEST_REALM=$DIGEST_REALM
EOF
}

start() {
  local state=$1 apache run ports http https pid attempt listening digest_password=$DIGEST_PASSWORD
  apache=$(need apache2 apache2)
  need_file /usr/lib/apache2/modules/mod_dav_fs.so apache2
  need openssl openssl >/dev/null
  stop_fixture "$state" 5
  ((SERVE)) && digest_password=$(serve_password "$state")
  run=$(make_run_folder apache)
  printf '%s\n' "$run" >"$state/run"
  write_tree "$run" "$digest_password"
  for attempt in 1 2 3; do
    rm -f "$run/logs/"*  # what a previous attempt logged
    read -r http https <<<"$(free_ports 2)"
    listening=("$http" "$https")
    ((SERVE)) && listening=("$https")
    write_config "$run" "$http" "$https"
    "$apache" -t -f "$run/conf/httpd.conf" 2>"$run/logs/configtest" ||
      die "configuration refused: $(cat "$run/logs/configtest")"
    pid=$(start_server "$run/logs/stderr" "$apache" -f "$run/conf/httpd.conf" -DFOREGROUND)
    printf '%s\n' "$pid" >"$state/pid"
    if wait_listening "$pid" 20 "$run/logs" "${listening[@]}"; then
      cp "$run/conf/ca.pem" "$state/ca.pem"
      write_env "$state" "$run" "$http" "$https" >"$state/server.env"
      if ((SERVE)); then
        say "apache2 $pid listens on 127.0.0.1:$https (https)"
      else
        say "apache2 $pid listens on 127.0.0.1:$http (http) and :$https (https)"
      fi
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
  die "usage: apache.sh start STATE [--serve] | stop STATE"
[[ $# -eq 3 ]] && SERVE=1
mkdir -p "$2"
state=$(cd "$2" && pwd)
if [[ $1 == start ]]; then
  start "$state"
else
  stop_fixture "$state" 5
  rm -f "$state/password"
fi
