# Shared by the server fixture scripts (sourced, not run). A fixture keeps what tests
# need in its state folder, in server.env (KEY=value lines, no quoting), and what the
# server itself runs from in a private folder under $TMPDIR (or /tmp) that every user
# can traverse, since the servers drop root for their own users.

set -euo pipefail

die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }
say() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; }

is_root() { [[ $(id -u) -eq 0 ]]; }

# need COMMAND PACKAGE: the command's path, looked up in PATH and the sbin folders
# (which a non-root PATH may lack), or failure naming the Debian package to install.
need() {
  local found
  found=$(PATH="$PATH:/usr/sbin:/sbin" command -v "$1" 2>/dev/null) ||
    die "'$1' is missing: install the Debian package '$2' (apt-get install $2)"
  printf '%s\n' "$found"
}

need_file() {
  [[ -e $1 ]] || die "'$1' is missing: install the Debian package '$2' (apt-get install $2)"
}

# free_ports N: N distinct loopback ports that were free a moment ago. A server started
# on one can still lose a race for it: start_server's callers retry with new ports.
free_ports() {
  "$(need python3 python3)" - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

# make_run_folder NAME: a new private folder for the server's files.
make_run_folder() {
  local run
  run=$(mktemp -d "${TMPDIR:-/tmp}/selvarkit-$1.XXXXXX")
  chmod 755 "$run"
  printf '%s\n' "$run"
}

# check_reachable USER PATH: the server's user must read PATH, reached through every parent.
check_reachable() {
  is_root || return 0
  runuser -u "$1" -- test -r "$2" ||
    die "$2 cannot be reached by user $1: point TMPDIR at a folder every user can traverse"
}

# start_server LOG COMMAND...: runs COMMAND in a session of its own, so signals to it
# and its process group never reach the test runner, with no terminal and its output in
# LOG, so the runner does not wait for our pipes. Prints the PID.
start_server() {
  local log=$1
  shift
  setsid "$@" </dev/null >>"$log" 2>&1 &
  printf '%s\n' "$!"
}

# alive PID: the process exists and is not a zombie.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ $state != Z ]]
}

# listens PID PORT: the process itself holds a listening socket on 127.0.0.1:PORT (a
# connection test alone could reach another program that took the port meanwhile).
listens() {
  local inode
  for inode in $(awk -v a="0100007F:$(printf '%04X' "$2")" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp); do
    ls -l "/proc/$1/fd" 2>/dev/null | grep -qF "socket:[$inode]" && return 0
  done
  return 1
}

# wait_listening PID SECONDS LOGS PORT...: true once the process listens on every port;
# false when it ends first, a file in the folder LOGS says the address is in use, or the
# time runs out.
wait_listening() {
  local pid=$1 end=$((SECONDS + $2)) logs=$3 port
  shift 3
  for port in "$@"; do
    until listens "$pid" "$port"; do
      alive "$pid" && ((SECONDS < end)) || return 1
      ! grep -qsr 'Address already in use' "$logs" || return 1
      sleep 0.02
    done
  done
}

# stop_server PID SECONDS: SIGTERM, then SIGKILL to its process group after the time;
# the group is the session start_server made, so this reaches its helpers and nothing else.
stop_server() {
  local pid=$1 end=$((SECONDS + $2))
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while alive "$pid" && ((SECONDS < end)); do sleep 0.05; done
  if kill -0 -- "-$pid" 2>/dev/null; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  end=$((SECONDS + 10))
  while alive "$pid" && ((SECONDS < end)); do sleep 0.05; done
  ! alive "$pid" || die "process $pid does not end"
}

# stop_fixture STATE SECONDS: stops the server of a state folder, keeps its logs there,
# removes its run folder and server.env.
stop_fixture() {
  local state=$1 pid run
  [[ -f $state/pid ]] || return 0
  pid=$(<"$state/pid")
  stop_server "$pid" "$2"
  rm -f "$state/pid" "$state/server.env"
  if [[ -f $state/run ]]; then
    run=$(<"$state/run")
    mkdir -p "$state/logs"
    [[ -d $run/logs ]] && cp -r "$run/logs/." "$state/logs/" 2>/dev/null || true
    # Only a folder make_run_folder made is removed.
    [[ $run == */selvarkit-*.* && -d $run ]] && rm -rf -- "$run"
    rm -f "$state/run"
  fi
}

# make_certificates FOLDER CA_NAME: a CA (its key thrown away at once) and a server certificate
# it signs for localhost, 127.0.0.1 and ::1, as ca.pem, server.pem and server.key; EC keys are
# quick to make. The key is for the server's parent process only.
make_certificates() {
  local dir=$1 ca_name=$2 openssl
  openssl=$(need openssl openssl)
  "$openssl" req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=$ca_name" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  "$openssl" req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" "extendedKeyUsage=serverAuth" \
    "basicConstraints=CA:FALSE" >"$dir/server.ext"
  "$openssl" x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "0x$("$openssl" rand -hex 8)" -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  rm -f "$dir/ca.key" "$dir/server.csr" "$dir/server.ext"
  chmod 600 "$dir/server.key"
  chmod 644 "$dir/ca.pem" "$dir/server.pem"
}
