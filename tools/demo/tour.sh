#!/usr/bin/env bash
# tour.sh SELVAR STATE: the tour of `./run demo`.
#
# Starts the private Apache of tests/support/servers/apache.sh in its --serve form (mod_dav,
# Digest authentication over https, a CA, a certificate and a password made at start), walks
# through `selvar dav` one step at a time, printing each command, what it said and whether it
# did what it should, then stops the server. Exits 0 only when every step did.
# STATE (a folder of its own) holds the server's state and logs and the tour's files.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
APACHE_SH=$ROOT/tests/support/servers/apache.sh
[[ $# -eq 2 ]] || { echo "usage: tour.sh SELVAR STATE" >&2; exit 2; }
SELVAR=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[[ -x $SELVAR ]] || { echo "tour.sh: no selvar at $1" >&2; exit 2; }
mkdir -p "$2"
STATE=$(cd "$2" && pwd)
SERVER=$STATE/apache WORK=$STATE/work LOG=$STATE/tour.log
readonly BIG_SIZE=$((100 * 1024 * 1024))

stop_server() { bash "$APACHE_SH" stop "$SERVER" >/dev/null 2>&1 || true; }
trap stop_server EXIT

source "$ROOT/tools/demo/tour-steps.sh"
OUT="" ERR=""

# ---- Showing and checking ------------------------------------------------------------------

# The command as a person would type it: the tour's folder URL as $D, arguments with spaces quoted.
shown() {
  local arg text=()
  for arg in "$@"; do
    [[ $arg == "$D"* ]] && arg="\$D${arg#"$D"}"
    [[ $arg == *' '* ]] && arg="'$arg'"
    text+=("$arg")
  done
  printf '%s' "${text[*]}"
}

# dav WANTED_EXIT [< FILE] ARGS...: runs `selvar dav ARGS...` with the connection options,
# shows the command and its output, and checks its exit code. OUT and ERR keep what it printed.
dav() {
  local want=$1 input=/dev/null rc=0
  shift
  if [[ $1 == '<' ]]; then input=$2; shift 2; fi
  if [[ $input == /dev/null ]]; then
    printf '     $ selvar dav %s\n' "$(shown "$@")"
  else
    printf '     $ selvar dav %s < %s\n' "$(shown "$@")" "${input##*/}"
  fi
  "$SELVAR" dav "$@" "${CONNECTION[@]}" <"$input" >"$STATE/out" 2>"$STATE/err" || rc=$?
  OUT=$(<"$STATE/out") ERR=$(<"$STATE/err")
  cat "$STATE/out" "$STATE/err" >>"$LOG"
  indent "$OUT"
  indent "$ERR"
  case $want:$rc in
    0:0) verdict ok "exit 0" ;;
    1:1) verdict ok "refused by the server, as it should be (exit 1)" ;;
    *:*) verdict failed "exit $rc, wanted $want" ;;
  esac
}

same_file() { cmp -s "$1" "$2"; }

# ---- The server ----------------------------------------------------------------------------

printf '== starting a private Apache httpd (mod_dav, Digest authentication, https) on loopback\n'
rm -rf "$SERVER" "$WORK" "$LOG"
bash "$APACHE_SH" start "$SERVER" --serve
source "$SERVER/server.env"
URL=$APACHE_HTTPS_URL$APACHE_DIGEST_PATH
D=${URL}tour-$$
CONNECTION=(--user "$APACHE_DIGEST_USER" --password-file "$APACHE_DIGEST_PASSWORD_FILE" --ca-file "$APACHE_CA_FILE")
cat <<EOF
   WebDAV folder  $URL
   user           $APACHE_DIGEST_USER
   password file  $APACHE_DIGEST_PASSWORD_FILE (made at random just now)
   CA file        $APACHE_CA_FILE (the server's certificate is signed by it)

Every command below also gets: $(shown "${CONNECTION[@]}")
and D=$D
EOF

mkdir -p "$WORK/downloads"
cd "$WORK"
head -c "$BIG_SIZE" /dev/urandom >big.bin
printf 'Notes of the tour, first version.\n' >notes.txt
printf 'Notes of the tour, second version, written by the lock holder.\n' >notes-v2.txt
printf 'These bytes came from standard input.\n' >stdin.txt
printf '   local files: big.bin (100 MiB of random bytes), notes.txt, notes-v2.txt, stdin.txt\n'

# ---- The tour ------------------------------------------------------------------------------

title "make a folder for the tour, and a nested one with its missing parents (-p)"
dav 0 mkdir "$D/"
dav 0 mkdir -p "$D/archive/2024/"

title "upload: a 100 MiB file, a small one, and one from standard input (streamed, never held whole)"
dav 0 put big.bin "$D/big.bin"
dav 0 put notes.txt "$D/notes.txt"
dav 0 '<' stdin.txt put - "$D/from-stdin.txt"

title "list the folder: size, date, type and lock state (-l); -v shows each HTTP exchange"
dav 0 ls -l -v "$D/"
expect "the listing shows big.bin, notes.txt, from-stdin.txt and archive" \
  eval 'has "$OUT" big.bin && has "$OUT" notes.txt && has "$OUT" from-stdin.txt && has "$OUT" archive'
expect "big.bin is listed with its 104857600 bytes" has "$OUT" "$BIG_SIZE"
expect "the -v lines name the method and carry no credential" \
  eval 'has "$ERR" PROPFIND && ! grep -qiE "authorization|digest username|response=" <<<"$ERR"'

title "one resource as JSON, for scripts (--json)"
dav 0 stat --json "$D/big.bin"
expect "standard output is one JSON document" eval 'python3 -m json.tool <<<"$OUT"'
expect "it gives the size" has "$OUT" "$BIG_SIZE"

title "set a dead property, then read it back"
dav 0 setprop "$D/notes.txt" urn:selvar:demo colour "sea green"
dav 0 props "$D/notes.txt" urn:selvar:demo colour
expect "the property reads 'sea green'" has "$OUT" "sea green"

title "lock notes.txt (an exclusive write lock); the token is printed"
dav 0 lock "$D/notes.txt" --timeout 300 --owner "selvar demo"
TOKEN=$(grep -oE 'opaquelocktoken:[^<> ]+' <<<"$OUT" | head -n 1 || true)
[[ -n $TOKEN ]] || TOKEN=$(awk 'NF { token = $NF } END { print token }' <<<"$OUT" | tr -d '<>')
expect "a lock token came back" test -n "$TOKEN"
dav 0 ls -l "$D/"
expect "the listing marks notes.txt as locked (L)" grep -qE '^.L .* notes\.txt$' <<<"$OUT"

title "a write without the token is refused (423 Locked)"
dav 1 put notes-v2.txt "$D/notes.txt"
expect "the refusal names 423" has "$OUT$ERR" 423
dav 0 props "$D/notes.txt" urn:selvar:demo colour
expect "the property survived the refused write" has "$OUT" "sea green"

title "the lock holder writes with the token, then unlocks"
dav 0 put notes-v2.txt "$D/notes.txt" --lock-token "$TOKEN"
dav 0 unlock "$D/notes.txt" "$TOKEN"
dav 0 put notes-v2.txt "$D/notes.txt"

title "copy the big file, then move the notes into the nested folder"
dav 0 cp "$D/big.bin" "$D/big-copy.bin"
dav 0 mv "$D/notes.txt" "$D/archive/2024/notes.txt"
dav 1 stat "$D/notes.txt"
expect "the old name is gone (404)" has "$OUT$ERR" 404

title "download four files in parallel, then compare checksums with the originals"
dav 0 get "$D/big.bin" "$D/big-copy.bin" "$D/archive/2024/notes.txt" "$D/from-stdin.txt" \
  -o downloads/ --parallel 4
for pair in big.bin:big.bin big-copy.bin:big.bin notes.txt:notes-v2.txt from-stdin.txt:stdin.txt; do
  got=downloads/${pair%%:*} original=${pair#*:}
  if [[ -f $got ]]; then
    printf '       %-26s sha256 %s   original %-13s %s\n' "$got" "$(sha "$got")" "$original" "$(sha "$original")"
  fi
  expect "$got is the same as $original" same_file "$got" "$original"
done
expect "nothing partial was left beside the downloads" test "$(ls -A downloads | wc -l)" -eq 4

title "delete the tour's folder with everything in it"
dav 0 rm "$D/"
dav 1 ls "$D/"
expect "the folder is gone (404)" has "$OUT$ERR" 404

# ---- After the tour ------------------------------------------------------------------------

printf '\n== stopping the server\n'
password=$(<"$APACHE_DIGEST_PASSWORD_FILE")
stop_server
title "the password appears in no output and in none of the server's logs"
expect "not in what selvar printed" eval '! grep -qF -- "$password" "$LOG"'
expect "not in the server's logs" eval '! grep -rqF -- "$password" "$SERVER/logs"'

printf '\n== the tour: %d steps, ' "$steps"
if [[ ${#failures[@]} -eq 0 ]]; then
  printf 'every one did what it should\n'
  rm -rf "$WORK"  # 300 MiB of files; kept when something failed, to look at
  exit 0
fi
printf '%d check(s) failed:\n' "${#failures[@]}"
printf '   %s\n' "${failures[@]}"
printf '   what the commands printed: %s; the server logs: %s\n' "$LOG" "$SERVER/logs"
exit 1
