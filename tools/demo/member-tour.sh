#!/usr/bin/env bash
# member-tour.sh SELVAR STATE: the member tour of `./run demo`.
#
# Starts the stand-in for the online member service (tests/support/servers/member.sh --serve:
# https only, a CA, and passwords made at random in owner-only files), points selvar at it
# through the SELVARKIT_* settings of its server.env and its CA file, and walks through
# `selvar login`, `account` and `disk` one step at a time, printing each command, what it
# said and whether it did what it should, then stops the server. Exits 0 only when every
# step did.
#
# Everything runs in a private D-Bus session with its own unlocked gnome-keyring and a fresh
# HOME (tests/platform/run-with-private-keyring.sh), so the stored member never reaches the
# user's own keyring; the user defaults are STATE/defaults.plist.
# STATE (a folder of its own) holds the server's state and logs and the tour's files.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MEMBER_SH=$ROOT/tests/support/servers/member.sh
KEYRING_SH=$ROOT/tests/platform/run-with-private-keyring.sh
[[ $# -eq 2 ]] || { echo "usage: member-tour.sh SELVAR STATE" >&2; exit 2; }
SELVAR=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[[ -x $SELVAR ]] || { echo "member-tour.sh: no selvar at $1" >&2; exit 2; }
mkdir -p "$2"
STATE=$(cd "$2" && pwd)

# ---- The private keyring -------------------------------------------------------------------

# The tour runs again inside the keyring session. Its output comes on standard output, with
# the D-Bus daemon's complaint about the file limit (harmless, in a container) left out.
if [[ -z ${SELVAR_MEMBER_TOUR_KEYRING:-} ]]; then
  printf '== a private D-Bus session with its own gnome-keyring, unlocked, and a fresh HOME\n'
  set +e
  SELVAR_MEMBER_TOUR_KEYRING=1 sh "$KEYRING_SH" bash "${BASH_SOURCE[0]}" "$SELVAR" "$STATE" 2>&1 |
    grep --line-buffered -v 'Failed to set fd limit'
  rc=${PIPESTATUS[0]}
  set -e
  if [[ $rc -eq 77 ]]; then
    printf 'member-tour.sh: the credential store needs the Debian packages dbus and gnome-keyring\n' >&2
    exit 1
  fi
  exit "$rc"
fi

SERVER=$STATE/member WORK=$STATE/work LOG=$STATE/tour.log
readonly BIG_SIZE=$((5 * 1024 * 1024 + 4321))

stop_server() { bash "$MEMBER_SH" stop "$SERVER" >/dev/null 2>&1 || true; }
trap stop_server EXIT
trap 'exit 130' INT TERM

source "$ROOT/tools/demo/tour-steps.sh"
OUT="" ERR=""

# ---- Showing and checking ------------------------------------------------------------------

# The command as a person would type it: the tour's disk folder as $D, the password file as
# $PASSWORD_FILE, arguments with spaces quoted.
shown() {
  local arg words=()
  for arg in "$@"; do
    [[ $arg == "$D"* ]] && arg="\$D${arg#"$D"}"
    [[ $arg == "disk:$D"* ]] && arg="disk:\$D${arg#"disk:$D"}"
    [[ $arg == "$PASSWORD_FILE" ]] && arg="\$PASSWORD_FILE"
    [[ $arg == *' '* ]] && arg="'$arg'"
    words+=("$arg")
  done
  printf '%s' "${words[*]}"
}

# sel WANTED_EXIT ARGS...: runs `selvar ARGS... --ca-file CA`, shows the command and its
# output, and checks its exit code. OUT and ERR keep what it printed.
sel() {
  local want=$1 rc=0
  shift
  printf '     $ selvar %s\n' "$(shown "$@")"
  "$SELVAR" "$@" --ca-file "$CA" </dev/null >"$STATE/out" 2>"$STATE/err" || rc=$?
  OUT=$(<"$STATE/out") ERR=$(<"$STATE/err")
  cat "$STATE/out" "$STATE/err" >>"$LOG"
  indent "$OUT"
  indent "$ERR"
  case $want:$rc in
    0:0) verdict ok "exit 0" ;;
    1:1) verdict ok "refused by the server, as it should be (exit 1)" ;;
    2:2) verdict ok "stopped before sending anything, as it should (exit 2)" ;;
    3:3) verdict ok "authentication refused, as it should be (exit 3)" ;;
    *:*) verdict failed "exit $rc, wanted $want" ;;
  esac
}

# The files of a local tree, sorted, one "SHA256  PATH" a line.
checksums() { (cd "$1" && find . -type f -printf '%P\0' | sort -z | xargs -0 sha256sum); }

# ---- The server ----------------------------------------------------------------------------

printf '== starting the stand-in for the online member service (a private Apache httpd, https) on loopback\n'
rm -rf "$SERVER" "$WORK" "$LOG" "$STATE/defaults.plist"
bash "$MEMBER_SH" start "$SERVER" --serve
set -a
source "$SERVER/server.env"
set +a
CA=$MEMBER_CA_FILE PASSWORD_FILE=$MEMBER_ALICE_PASSWORD_FILE
export SELVARKIT_DEFAULTS=$STATE/defaults.plist
unset SELVAR_PASSWORD
D=Documents/tour-$$
cat <<EOF
   configuration   SELVARKIT_CONFIGURATION_URL=$SELVARKIT_CONFIGURATION_URL
   account info    SELVARKIT_ACCOUNT_INFO_URL=$SELVARKIT_ACCOUNT_INFO_URL
   sign-up page    SELVARKIT_SIGN_UP_URL=$SELVARKIT_SIGN_UP_URL
   online disks    SELVARKIT_DISK_URL=$SELVARKIT_DISK_URL
   member          alice, password file PASSWORD_FILE=$PASSWORD_FILE (made at random just now)
   CA file         $CA (the server's certificate is signed by it)
   user defaults   SELVARKIT_DEFAULTS=$SELVARKIT_DEFAULTS

Every command below also gets: --ca-file $CA
and D=$D, a folder on alice's disk
EOF

mkdir -p "$WORK/downloads"
cd "$WORK"
mkdir -p "tree/Reports/2024/Q1" "tree/Photos of the sea" "tree/Ærøskøbing – notes" "tree/data"
printf 'First quarter: all well.\n' >tree/Reports/2024/Q1/summary.txt
printf 'The year in short.\n' >tree/Reports/2024/notes.txt
printf 'Sand, and then the sea.\n' >"tree/Photos of the sea/beach.txt"
printf 'Crème brûlée, Smørrebrød, Ærøskøbing.\n' >"tree/Ærøskøbing – notes/crème brûlée.txt"
head -c "$BIG_SIZE" /dev/urandom >tree/data/big.bin
printf 'First quarter: revised by the lock holder.\n' >summary-v2.txt
printf 'First quarter: written by someone without the token.\n' >summary-other.txt
printf 'not the password\n' >wrong-password.txt
# What the tree on the disk should hold at the end: the lock holder's write is in it.
cp -r tree expected
cp summary-v2.txt expected/Reports/2024/Q1/summary.txt
local_files=$(find tree -type f | wc -l)
printf '   a local folder tree, tree/:\n'
(cd tree && find . -type f -printf '%P  (%s bytes)\n' | sort | sed 's/^/       /')

# ---- The tour ------------------------------------------------------------------------------

title "log in: alice's password is read from her password file and kept in the credential store"
sel 0 login --user alice --password-file "$PASSWORD_FILE"
expect "selvar says alice is now the computer's member" has "$OUT$ERR" "alice is now the member"
expect "the user defaults name alice" grep -qF alice "$SELVARKIT_DEFAULTS"
expect "the password is not in the user defaults (it is in the private keyring)" \
  eval '! grep -qF -- "$(<"$PASSWORD_FILE")" "$SELVARKIT_DEFAULTS"'

title "check the account: the stored member, no --user and no password given; then a wrong password"
sel 0 account check --json
expect "the service says alice's name and password are valid" \
  eval 'has "$OUT" "\"member\": \"alice\"" && has "$OUT" "\"valid\": true"'
sel 3 account check --user alice --password-file wrong-password.txt

title "the account's information: services, days left, the upgrade and sign-up pages"
sel 0 account info
expect "it names the services, the online disk among them" grep -qE '^services: .*Kofra' <<<"$OUT"
expect "it gives the days left" grep -qE '^days left: +[0-9]+' <<<"$OUT"
expect "it gives the sign-up page" has "$OUT" "sign up at: $SELVARKIT_SIGN_UP_URL"
expect "it gives the upgrade's page" grep -qE '^upgrade at: https://' <<<"$OUT"

title "upload the tree: nested folders, a space, non-ASCII letters, a 5 MiB file; 4 files at once"
sel 0 disk cp -r --parallel 4 tree "disk:$D" --json
expect "all $local_files files went up" has "$OUT" "\"files\": $local_files"

title "list it on the disk (-l: type, lock state, size, date)"
sel 0 disk ls -l "$D"
expect "the top of the tree shows its four folders" \
  eval 'has "$OUT" "Reports/" && has "$OUT" "data/" && has "$OUT" "Photos of the sea/" && has "$OUT" "Ærøskøbing – notes/"'
sel 0 disk ls -l "$D/Ærøskøbing – notes"
expect "the non-ASCII names came through as they are" has "$OUT" "crème brûlée.txt"
sel 0 disk ls -l "$D/data"
expect "big.bin is listed with its $BIG_SIZE bytes" grep -qE "^-. $BIG_SIZE .*big\.bin$" <<<"$OUT"

title "lock the folder Reports (with all it holds); the token is printed"
sel 0 disk lock "$D/Reports" --timeout 600 --owner "selvar demo"
TOKEN=$(grep -oE 'opaquelocktoken:[^<> ]+' <<<"$OUT" | head -n 1 || true)
expect "a lock token came back" test -n "$TOKEN"
sel 0 disk ls -l "$D"
expect "the listing marks Reports as locked (L)" grep -qE '^dL .* Reports/$' <<<"$OUT"

title "a second session (alice from her password file, without the token) writes below it: refused"
sel 1 disk put summary-other.txt "$D/Reports/2024/Q1/summary.txt" --user alice --password-file "$PASSWORD_FILE"
expect "the refusal names 423 Locked" has "$OUT$ERR" 423
sel 0 disk get "$D/Reports/2024/Q1/summary.txt" -o -
expect "the file is as it was" test "$OUT" = "$(<tree/Reports/2024/Q1/summary.txt)"

title "the lock holder writes below the locked folder with its token, then unlocks"
sel 0 disk put summary-v2.txt "$D/Reports/2024/Q1/summary.txt" --lock-token "$TOKEN"
sel 0 disk get "$D/Reports/2024/Q1/summary.txt" -o -
expect "the file holds the lock holder's version" test "$OUT" = "$(<summary-v2.txt)"
sel 0 disk unlock "$D/Reports" "$TOKEN"
sel 0 disk ls -l "$D"
expect "Reports is no longer locked" grep -qE '^d- .* Reports/$' <<<"$OUT"

title "download the tree back, 4 files at once, and compare checksums"
sel 0 disk cp -r --parallel 4 "disk:$D" downloads/tour --json
expect "all $local_files files came down" has "$OUT" "\"files\": $local_files"
if [[ -d downloads/tour ]]; then
  while read -r sum path; do
    original=-
    [[ -f expected/$path ]] && original=$(sha "expected/$path")
    printf '       sha256 %s   original %-16s   %s\n' "${sum:0:16}" "$original" "$path"
  done < <(checksums downloads/tour)
fi
expect "every file is the same as the original (summary.txt as the lock holder wrote it)" \
  eval '[[ $(checksums downloads/tour) == "$(checksums expected)" ]]'
expect "big.bin is whole: sha256 $(sha tree/data/big.bin)" cmp -s downloads/tour/data/big.bin tree/data/big.bin
expect "the tree appeared with its own name and nothing else beside it" test "$(ls -A downloads)" = tour

title "the quota and the space used"
sel 0 disk quota
expect "both are given in bytes" \
  eval 'grep -qE "^quota: +[1-9][0-9]*" <<<"$OUT" && grep -qE "^used: +[0-9]+" <<<"$OUT"'

title "delete the tour's folder with everything in it"
sel 0 disk rm "$D"
sel 1 disk ls "$D"
expect "the folder is gone (404)" has "$OUT$ERR" 404

title "log out: the stored member and its password are forgotten"
sel 0 logout --json
expect "selvar forgot alice" has "$OUT" '"member": "alice"'
sel 2 account check
expect "no member is stored any more" has "$ERR" "no member is stored"
expect "the user defaults no longer name alice" eval '! grep -qF alice "$SELVARKIT_DEFAULTS"'

# ---- After the tour ------------------------------------------------------------------------

printf '\n== stopping the server\n'
password=$(<"$PASSWORD_FILE")
stop_server
title "the password appears in no output, in no log of the server and not in the user defaults"
expect "not in what selvar printed" eval '! grep -qF -- "$password" "$LOG"'
expect "not in the server's logs" eval '! grep -rqF -- "$password" "$SERVER/logs"'
expect "not in the user defaults" eval '! grep -qF -- "$password" "$SELVARKIT_DEFAULTS"'
unset password

printf '\n== the member tour: %d steps, ' "$steps"
if [[ ${#failures[@]} -eq 0 ]]; then
  printf 'every one did what it should\n'
  rm -rf "$WORK"
  exit 0
fi
printf '%d check(s) failed:\n' "${#failures[@]}"
printf '   %s\n' "${failures[@]}"
printf '   what the commands printed: %s; the server logs: %s\n' "$LOG" "$SERVER/logs"
exit 1
